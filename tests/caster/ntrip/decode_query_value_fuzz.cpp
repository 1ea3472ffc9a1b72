// DecodeQueryValue never yields more than 32 bytes and never reads past its input.
#include "caster/ntrip/RequestParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    const std::string out = DecodeQueryValue(std::string_view(buf.get(), size));
    if (out.size() > 32 || out.size() > size) abort();
    return 0;
}
