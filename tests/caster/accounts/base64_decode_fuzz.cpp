// Base64Decode on arbitrary text, the encode/decode round trip, and account key decoding.
#include "caster/accounts/AccountKey.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    const std::string_view text(buf.get(), size);
    if (const auto bytes = Base64Decode(text)) {
        if (bytes->size() > (size + 3) / 4 * 3) abort();
    }
    if (Base64Decode(Base64Encode(data, size)) != std::string(text)) abort();
    // The first bytes choose the cipher key length (16..47), the rest is the encoded key.
    if (size > 0) {
        const size_t keyLen = 16 + data[0] % 32;
        const std::string key(keyLen, 'k');
        if (DecodeAccountKey(text.substr(1), key).size() > 256) abort();
    }
    return 0;
}
