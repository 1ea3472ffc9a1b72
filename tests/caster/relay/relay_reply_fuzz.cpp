// The remote caster's reply as a relay worker takes it: collected over receives of the sizes the
// input chooses until it is decided, then either classified as a refusal or split into the
// reply line and the first stream bytes; and a source table's mountpoints.
//
// Input layout: byte 0 the receive size, byte 1 whether the remote closes after the last byte;
// the rest is what the remote sends.
#include "caster/relay/RelayProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t block = std::min<size_t>(size_t(data[0]) * 17 + 1, kRelayRecvBlock);
    const bool closes = data[1] & 1;
    data += 2;
    size -= 2;

    std::string reply;
    bool decided = false;
    for (size_t at = 0; at < size && !decided; at += block) {
        const size_t n = std::min(block, size - at);
        auto piece = std::make_unique<char[]>(n);
        memcpy(piece.get(), data + at, n);
        reply.append(piece.get(), n);
        switch (RelayReplyProgress(reply)) {
        case RelayReplyState::Partial:
            // Undecided replies stay bounded: past the limit a decision must have come.
            if (reply.size() > kRelayReplyMax + kRelayRecvBlock) abort();
            break;
        case RelayReplyState::Refused: {
            const RelayReplyVerdict v = ClassifyRelayReply(std::string_view(reply).substr(0, kRelayReplyMax));
            if (v.strStatus.empty()) abort();
            decided = true;
            break;
        }
        case RelayReplyState::Accepted: {
            if (!RelayReplyAccepted(reply)) abort();
            const size_t line = RelayReplyLength(reply);
            if (line == 0 || line > reply.size()) abort();
            decided = true;
            break;
        }
        }
    }
    if (!decided && closes && RelayReplyProgress(reply, true) == RelayReplyState::Refused)
        ClassifyRelayReply(std::string_view(reply).substr(0, kRelayReplyMax));

    // The same bytes as a fetched source table.
    auto table = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(table.get(), data, size);
    size_t names = 0;
    for (const std::string& mount : ParseSourceTableMounts(std::string_view(table.get(), size)))
        names += mount.size();
    if (names > size) abort();
    return 0;
}
