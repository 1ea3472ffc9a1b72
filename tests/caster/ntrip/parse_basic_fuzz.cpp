// ParseBasic and the classification of a whole receive on arbitrary bytes.
#include "caster/ntrip/RequestParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so any read past the received bytes is caught.
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    const std::string_view text(buf.get(), size);
    if (const auto creds = ParseBasic(text)) {
        if (creds->user.size() + creds->password.size() > size) abort();
    }
    ReceiveState state;
    state.bDetail = true;
    state.bSelected = true;
    state.nNtripVersion = size % 3;
    state.bOpenTable = size % 2;
    const Classification r = ClassifyReceive(buf.get(), size, state);
    if (r.path.size() > size || r.dump->size() > 95 * 3) abort();
    return 0;
}
