// Tagged memory blocks.
//
// Layout: [tag 4][recorded size 4][data ...] with 24 bytes more than the request in all; a
// "MEMG" block has a 32-bit zero after its data. Live blocks are also kept in a registry, so a
// second free (or a foreign pointer) is recognised without reading memory that was already
// given back: the tag alone cannot tell, since a freed block may be reused or unmapped.
#include "ntrt.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kExtra = 24;
constexpr int kRetries = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(3000);
constexpr char kTagMalloc[4] = {'M', 'E', 'M', 'T'};
constexpr char kTagLocal[4] = {'M', 'E', 'M', 'G'};

// Guards the set of live blocks (data addresses). Never destroyed, so that blocks freed by
// static destructors of other objects still find it.
struct Registry {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Allocates the raw block; false when out of memory (also when the registry cannot grow).
char* raw_alloc(size_t total, bool zeroed) {
    char* p = static_cast<char*>(zeroed ? calloc(1, total) : malloc(total));
    if (p == nullptr) return nullptr;
    Registry& r = registry();
    try {
        std::lock_guard<std::mutex> g(r.lock);
        r.live.insert(p + kHeader);
    } catch (...) {
        free(p);
        return nullptr;
    }
    return p;
}

char* alloc_with_retries(size_t size, bool zeroed, int level) {
    if (size > UINT32_MAX - kExtra) {
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t recorded = size == 0 ? 4 : uint32_t(size);
    size_t total = size_t(recorded) + kExtra;
    for (int retries = 0;; ++retries) {
        if (char* p = raw_alloc(total, zeroed)) {
            memcpy(p, zeroed ? kTagMalloc : kTagLocal, 4);
            memcpy(p + 4, &recorded, 4);
            if (!zeroed) memset(p + kHeader + recorded, 0, 4);
            return p + kHeader;
        }
        if (retries == kRetries) {
            errno = ENOMEM;
            return nullptr;
        }
        ntrt::syslog(level, "MEMORY exhosusterd %d", retries);
        std::this_thread::sleep_for(kRetryPause);
    }
}

// Takes a live block with the expected tag out of the registry and frees it. False when the
// block is not live or carries the other tag; then nothing is touched.
bool release(void* block, const char* tag) {
    Registry& r = registry();
    char* header = static_cast<char*>(block) - kHeader;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.live.find(block);
        if (it == r.live.end() || memcmp(header, tag, 4) != 0) return false;
        r.live.erase(it);
    }
    header[0] = '\0';
    free(header);
    return true;
}

} // namespace

void* nt_malloc(size_t size) {
    int saved = errno;
    char* p = alloc_with_retries(size, true, 3);
    if (p == nullptr && size <= UINT32_MAX - kExtra)
        exit(-1); // the retries took about 30 s: nothing sensible is left to do
    if (p != nullptr) errno = saved;
    return p;
}

void nt_free(void* block) {
    if (block == nullptr) return;
    if (!release(block, kTagMalloc))
        ntrt::syslog(3, "%s: free(%lx) is invalid", program_invocation_name,
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
}

void* nt_localalloc(size_t size) {
    int saved = errno;
    char* p = alloc_with_retries(size, false, 6);
    if (p != nullptr) errno = saved;
    return p;
}

void nt_localfree(void* block) {
    if (block == nullptr) return;
    if (!release(block, kTagLocal))
        ntrt::syslog(3, "localfree(%lx) is invalid",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
}
