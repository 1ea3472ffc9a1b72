// A new connection's first bytes through every reader they meet before a reply: collection
// until the header block ends, classification, the request's path, version, credentials and
// mountpoint name, the debug dump, and then what an upload sends after its reply (chunked or
// plain) through the stream analyser, in receives of the sizes the input chooses.
//
// Input layout: byte 0 picks the switches, byte 1 the receive size of the stream; the rest is
// the request, up to a 0xFF 0x00 separator, and the stream after it.
#include "caster/ntrip/RequestParser.h"
#include "caster/stream/StreamAnalyser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The request's mountpoint token as the upload and client handlers cut it: after the method,
// up to a blank or the line end.
std::string_view RequestToken(std::string_view text) {
    size_t start = text.find(' ');
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start + 1);
    return text.substr(0, text.find_first_of(" \r\n"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t switches = data[0];
    const size_t block = size_t(data[1] % 64) + 1;
    data += 2;
    size -= 2;
    size_t split = size;
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0x00) {
            split = i;
            break;
        }

    // The request in an exactly sized buffer, so a read past the received bytes is caught.
    const size_t requestLength = std::min<size_t>(split, 8192);
    auto request = std::make_unique<char[]>(requestLength ? requestLength : 1);
    if (requestLength) memcpy(request.get(), data, requestLength);

    // Collection: every prefix is asked whether more is to come, as receives arrive.
    for (size_t n = 1; n <= requestLength; n += std::max<size_t>(1, requestLength / 16))
        IsIncompleteRequest(std::string_view(request.get(), n));

    ReceiveState state;
    state.nKind = switches % 3;
    state.nNtripVersion = (switches >> 2) % 3;
    state.bSelected = switches & 0x10;
    state.bDetail = switches & 0x20;
    state.bOpenTable = switches & 0x40;
    const Classification c = ClassifyReceive(request.get(), requestLength, state);
    if (c.path.size() > requestLength) abort();
    if (c.dump && c.dump->size() > 95 * 4) abort();

    const std::string_view text = ReceivedText(request.get(), requestLength);
    if (text.size() > requestLength) abort();
    if (text.size() >= 5) GetPath(text); // callers ask only of a text that begins "GET /"
    GetVersion(text);
    if (const auto creds = ParseBasic(text))
        if (creds->user.size() + creds->password.size() > text.size()) abort();
    ValidMountName(RequestToken(text));
    const std::string hidden = HideCredentials(text);
    if (hidden.size() > text.size() + 3 * (text.size() / 2 + 1)) abort();
    RecvMessage("2001:db8::1", 2101, DumpReceived(text), int(requestLength), state.nKind);

    // The stream after the reply, through the analyser as the source's receives deliver it.
    if (split + 2 > size) return 0;
    const uint8_t* stream = data + split + 2;
    const size_t streamLength = size - split - 2;
    StreamAnalyser analyser;
    analyser.SetChunked(!(switches & 0x80));
    analyser.SetDetail(switches & 0x20);
    for (size_t at = 0; at < streamLength; at += block) {
        const int n = int(std::min(block, streamLength - at));
        auto piece = std::make_unique<uint8_t[]>(size_t(n));
        memcpy(piece.get(), stream + at, size_t(n));
        // As the source's receive handler feeds it: the analyser takes the whole block.
        int consumed = 0;
        while (consumed < n) {
            const int taken = analyser.Feed(piece.get() + consumed, n - consumed);
            if (taken <= 0 || taken > n - consumed) abort();
            consumed += taken;
            if (analyser.GetBlockReady() == StreamAnalyser::BLOCK_READY) {
                if (analyser.GetBlock(analyser.GetRingLast()).size() > size_t(n)) abort();
                analyser.ClearBlockReady();
            }
        }
    }
    if (analyser.GetFormat() < StreamAnalyser::FORMAT_UNKNOWN || analyser.GetFormat() > StreamAnalyser::FORMAT_OTHER)
        abort();
    return 0;
}
