// The account-line parser on arbitrary lines, as a hand-edited lic.dat may hold them.
#include "caster/accounts/AccountStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    AccountRecord r;
    if (ParseAccountLine(std::string_view(buf.get(), size), &r)) {
        if (r.m_strKey.empty() || r.m_strKey.size() > 8) abort();
        if (r.m_strKeyField.compare(0, r.m_strKey.size(), r.m_strKey) != 0) abort();
    }
    return 0;
}
