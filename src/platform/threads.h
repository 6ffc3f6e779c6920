// The platform unit, threads and the memory they share: the program's own
// threads, the C library's allocator set up for them, large blocks backed by
// large pages, and the number of CPUs the process may use.
#ifndef PLATFORM_THREADS_H
#define PLATFORM_THREADS_H

#include <cstddef>

// A thread of the program's own. Its stack is reserved at `stack_size` bytes
// (at least the system's minimum): under an address-space limit a stack
// counts whole, touched or not, and the system's default (8 MiB on Linux)
// for each of 16 workers would take much of the room the pictures need.
typedef struct plat_thread_record *plat_thread;
// Starts `entry(context)` on a new thread; null when no thread can be started.
plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size);
// Waits for the thread's end and releases it; null is ignored.
void plat_thread_join(plat_thread thread);

// Sets the C library's allocator up for a few large buffers shared by many
// threads: one heap for all threads (glibc reserves 64 MiB of address space
// for each further arena a thread opens), and every buffer of
// PLAT_MAPPED_BLOCK or more mapped on its own, so that it goes back to the
// system when freed rather than stay in the heap. Called once, before any
// worker starts; nothing where the library has no such settings.
void plat_tune_allocator();
// Blocks of at least PLAT_MAPPED_BLOCK bytes, which the allocator maps on
// their own (see plat_tune_allocator).
constexpr size_t PLAT_MAPPED_BLOCK = size_t(256) << 10;
// Blocks large enough to ask for large pages for (plat_advise_large_block).
constexpr size_t PLAT_LARGE_BLOCK = size_t(4) << 20;
// Asks the system to back a large block that is about to be filled with large
// pages where it has them: one page fault for every 2 MiB instead of one for
// every 4 KiB. Meant for a block that will be written whole; the pages of a
// block written here and there would be backed whole. Nothing changes in the
// block's content or size; blocks below PLAT_LARGE_BLOCK, and systems without
// such pages, are left as they are.
void plat_advise_large_block(void *block, size_t size);

// The number of CPUs this process may run on: those of its affinity mask, no
// more than a container's CPU quota allows (cgroup cpu.max, or the older
// cpu.cfs_quota_us; the quota rounded up); at least 1.
int plat_cpu_count();

#endif
