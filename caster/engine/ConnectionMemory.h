// Memory for the small records every connection has from its accept on: its socket context, its
// I/O contexts and its first receive buffer (together about 1.4 KB).
//
// A burst of logins makes all of them at once, and memory the process has never touched is dear:
// the allocator's per-thread heaps grow one page at a time (a system call each) and every new
// page is a page fault. These records instead come from size-class pools of one process-wide
// heap that takes its memory from the system in regions of 2 MiB, marked for transparent huge
// pages where the kernel offers them (one fault per region instead of one per page). A freed
// record goes back to its pool for the next connection; the regions stay with the process, the
// way connection memory stays with a server that has once carried that many connections.
//
// In the address-sanitizer build every record comes from the ordinary allocator instead, so that
// a use after free or a leak of one still shows.
#ifndef CORVANE_CASTER_ENGINE_CONNECTIONMEMORY_H
#define CORVANE_CASTER_ENGINE_CONNECTIONMEMORY_H

#include <cstddef>

namespace ConnectionMemory {

// bytes of memory aligned for any record; throws std::bad_alloc when memory is exhausted.
void* Allocate(size_t bytes);
// The same, null when memory is exhausted.
void* TryAllocate(size_t bytes) noexcept;
// Gives back p, taken with the same bytes (null is ignored). Any thread.
void Free(void* p, size_t bytes) noexcept;
// Bytes taken from the system for the pools so far (0 in the address-sanitizer build).
size_t Reserved();

} // namespace ConnectionMemory

// Class-wide operators for a record type that lives in connection memory.
#define CORVANE_CONNECTION_MEMORY                                                                      \
    static void* operator new(size_t bytes) { return ConnectionMemory::Allocate(bytes); }             \
    static void operator delete(void* p, size_t bytes) noexcept { ConnectionMemory::Free(p, bytes); }

#endif
