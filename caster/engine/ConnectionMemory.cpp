#include "ConnectionMemory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_PLAIN_CONNECTION_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_PLAIN_CONNECTION_MEMORY 1
#endif
#endif

namespace {

constexpr size_t kRegion = size_t(2) << 20; // a transparent huge page on x86-64 and arm64

std::atomic<size_t> g_nReserved{0};

// Regions of whole 2 MiB units, aligned to 2 MiB so that the kernel can back each unit with one
// huge page. Given back only when the pools are torn down, which they never are.
class CRegionResource final : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override {
        if (alignment > kRegion) throw std::bad_alloc();
        const size_t size = (bytes + kRegion - 1) / kRegion * kRegion;
        // Map one unit more and trim, so that the region starts on a unit boundary.
        void* raw = mmap(nullptr, size + kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kRegion - 1) & ~(uintptr_t(kRegion) - 1);
        if (aligned > start) munmap(raw, aligned - start);
        if (aligned + size < start + size + kRegion)
            munmap(reinterpret_cast<void*>(aligned + size), start + size + kRegion - (aligned + size));
        // Without transparent huge pages (or with them switched off) the region is used as it is.
        (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        g_nReserved.fetch_add(size, std::memory_order_relaxed);
        return reinterpret_cast<void*>(aligned);
    }
    void do_deallocate(void* p, size_t bytes, size_t) override {
        const size_t size = (bytes + kRegion - 1) / kRegion * kRegion;
        munmap(p, size);
        g_nReserved.fetch_sub(size, std::memory_order_relaxed);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The pools take their chunks from a monotonic buffer over the regions, so that chunks of
// different sizes share regions instead of each taking one of its own.
struct Pools {
    CRegionResource m_regions;
    std::pmr::monotonic_buffer_resource m_chunks{kRegion, &m_regions};
    std::pmr::unsynchronized_pool_resource m_pools{
        std::pmr::pool_options{/*max_blocks_per_chunk*/ 1024, /*largest_required_pool_block*/ 1024}, &m_chunks};
    std::mutex m_lock; // guards m_pools and, through it, m_chunks
};

// Never destroyed: records may be given back while the process's statics are torn down.
Pools& ThePools() {
    static Pools* pools = new Pools;
    return *pools;
}

} // namespace

namespace ConnectionMemory {

#ifdef CORVANE_PLAIN_CONNECTION_MEMORY

void* Allocate(size_t bytes) {
    return ::operator new(bytes);
}

void* TryAllocate(size_t bytes) noexcept {
    return ::operator new(bytes, std::nothrow);
}

void Free(void* p, size_t) noexcept {
    ::operator delete(p);
}

#else

void* Allocate(size_t bytes) {
    Pools& pools = ThePools();
    std::lock_guard<std::mutex> g(pools.m_lock);
    return pools.m_pools.allocate(bytes, alignof(std::max_align_t));
}

void* TryAllocate(size_t bytes) noexcept {
    try {
        return Allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Free(void* p, size_t bytes) noexcept {
    if (!p) return;
    Pools& pools = ThePools();
    std::lock_guard<std::mutex> g(pools.m_lock);
    pools.m_pools.deallocate(p, bytes, alignof(std::max_align_t));
}

#endif

size_t Reserved() {
    return g_nReserved.load(std::memory_order_relaxed);
}

} // namespace ConnectionMemory
