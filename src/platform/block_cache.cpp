// Large memory blocks: kept for the next request instead of being given back
// to the system at every free.
//
// Every image in flight takes several large blocks (the stored block, the
// inflated pixels, the filtered rows, the deflate output and the PNG), and the
// next image asks for blocks of the same sizes again. Given back at every free,
// they come back as fresh pages: a page fault at the first touch of each page
// (in a virtual machine, more than half of a run over 4096x4096 pictures) and,
// at each release, a flush of the translation caches of every processor that
// runs a worker.
// - Windows: the C runtime's malloc (msvcrt's, on a heap of the system) gives
//   every block of about a megabyte and more back to the system when it is
//   freed, and smaller large blocks often get freshly committed pages.
// - glibc maps every block of 4 MiB and more on its own (plat_tune_allocator
//   keeps that threshold fixed, so that freed buffers never pile up inside
//   the heap) and unmaps it at free; smaller ones the heap keeps.
//
// The link wraps malloc, calloc, realloc and free (ld --wrap). On Windows the
// C++ runtime, zlib and the thread library are linked in statically, so their
// calls come here too; on Linux only the program's own calls do, which make
// every large block (the shared libraries' own blocks are small). Calls inside
// the system's own libraries never do. Requests of BLOCK_CACHE_MIN_SIZE bytes
// and more get a block with a header in front; a freed one goes to a small
// cache from which a later request of about its size is served. Any other
// pointer, and every block the runtime itself made (strdup and the like), goes
// to the runtime's free as before. The header's tag is the block's address
// mixed with a constant, so that a block of the runtime is never taken for one
// of these.
//
// The cached blocks never make the memory a run holds much larger: on Linux a
// request that the cache cannot serve first gives back cached blocks until the
// large blocks in use and in the cache, with the new one, fit in
// BLOCK_CACHE_MAX_BYTES (or the cache is empty); on Windows the cache alone
// holds at most that. A request that the system refuses gives the whole cache
// back and is asked again, so that a memory limit is met as without the cache.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "threads.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#if defined(_WIN32)
// The runtime's own functions, under the names the link's --wrap gives them.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
#else
// glibc's own functions, which it exports under these names too; so this
// file links into any program, and only a link with --wrap sends the
// program's calls here.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
#define __real_malloc __libc_malloc
#define __real_calloc __libc_calloc
#define __real_realloc __libc_realloc
#define __real_free __libc_free
#endif
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
void *__wrap_realloc(void *block, size_t size);
void __wrap_free(void *block);
}

namespace
{

#if defined(_WIN32)
// Smaller requests are left to the runtime's heap, which serves them well.
constexpr size_t BLOCK_CACHE_MIN_SIZE = 64 * 1024;
// What the cache holds at most: enough for the blocks of every worker between
// two pictures. The blocks in use do not count: with every worker at work
// they alone pass it, and a cache that gave way to them would keep nothing
// (measured under wine: 1.8x the Linux build's time on all threads, against
// 1.5x).
constexpr size_t BLOCK_CACHE_MAX_BYTES = 128u * 1024 * 1024;
constexpr bool BLOCK_CACHE_BOUNDS_USE = false;
#else
// Smaller requests come from glibc's heap, which keeps them.
constexpr size_t BLOCK_CACHE_MIN_SIZE = PLAT_LARGE_BLOCK;
// What the cache and the blocks in use hold at most, unless the blocks in use
// alone need more: the export's in-flight budget, a picture of 4096x4096 and
// the blocks of the next one. So the program's peak stays within the budget
// the README promises.
constexpr size_t BLOCK_CACHE_MAX_BYTES = 256u * 1024 * 1024;
constexpr bool BLOCK_CACHE_BOUNDS_USE = true;
#endif
// Capacities are whole multiples of this, so that blocks of nearby sizes (the
// stored blocks of different pictures) serve each other.
constexpr size_t BLOCK_CACHE_GRAIN = 64 * 1024;
constexpr int BLOCK_CACHE_MAX_BLOCKS = 64;
const uint64_t BLOCK_TAG = 0x9e3779b97f4a7c15ull;

// In front of every block of this cache; 16 bytes keep the runtime's alignment.
struct block_header
{
	uint64_t tag; // BLOCK_TAG ^ the address handed out
	size_t capacity; // bytes usable behind the header
};
static_assert(sizeof(block_header) == 16, "the header keeps 16-byte alignment");

// The cache's state, under the lock.
#if defined(_WIN32)
SRWLOCK g_lock = SRWLOCK_INIT;
void lock()
{
	AcquireSRWLockExclusive(&g_lock);
}
void unlock()
{
	ReleaseSRWLockExclusive(&g_lock);
}
#else
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
void lock()
{
	pthread_mutex_lock(&g_lock);
}
void unlock()
{
	pthread_mutex_unlock(&g_lock);
}
#endif
block_header *g_cached[BLOCK_CACHE_MAX_BLOCKS];
int g_cached_count = 0;
size_t g_cached_bytes = 0; // capacity of the cached blocks
size_t g_used_bytes = 0; // capacity of this cache's blocks in use

void *user_part(block_header *header)
{
	return header + 1;
}

uint64_t tag_for(const void *block)
{
	return BLOCK_TAG ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
}

// The block's header when the block is one of this cache's, else null.
block_header *header_of(void *block)
{
	if(!block || (reinterpret_cast<uintptr_t>(block) & 15) != 0)
		return nullptr;
	block_header *header = static_cast<block_header *>(block) - 1;
	return header->tag == tag_for(block) ? header : nullptr;
}

// The cached block that serves `size` best (the smallest at least that large
// and at most twice as large), taken out of the cache and counted in use; null
// when none does. Under the lock.
block_header *take_cached(size_t size)
{
	int best = -1;
	for(int i = 0; i < g_cached_count; i++)
	{
		size_t capacity = g_cached[i]->capacity;
		if(capacity >= size && capacity / 2 <= size && (best < 0 || capacity < g_cached[best]->capacity))
			best = i;
	}
	if(best < 0)
		return nullptr;
	block_header *header = g_cached[best];
	g_cached[best] = g_cached[--g_cached_count];
	g_cached_bytes -= header->capacity;
	g_used_bytes += header->capacity;
	return header;
}

// Takes cached blocks out, the largest first, until the blocks in use and in
// the cache with `more` bytes fit in BLOCK_CACHE_MAX_BYTES, or all of them when
// `all`; they go into `evicted` (room for every cached block) to be given back
// outside the lock. Their count. Under the lock.
int evict(size_t more, bool all, block_header **evicted)
{
	int count = 0;
	while(g_cached_count > 0 && (all || g_used_bytes + g_cached_bytes + more > BLOCK_CACHE_MAX_BYTES))
	{
		int largest = 0;
		for(int i = 1; i < g_cached_count; i++)
		{
			if(g_cached[i]->capacity > g_cached[largest]->capacity)
				largest = i;
		}
		block_header *header = g_cached[largest];
		g_cached[largest] = g_cached[--g_cached_count];
		g_cached_bytes -= header->capacity;
		evicted[count++] = header;
	}
	return count;
}

void give_back(block_header *const *blocks, int count)
{
	for(int i = 0; i < count; i++)
	{
		blocks[i]->tag = 0;
		__real_free(blocks[i]);
	}
}

// Puts a freed block into the cache, or gives it back to the system when the
// cache is full.
void release(block_header *header)
{
	lock();
	g_used_bytes -= header->capacity;
	bool kept = g_cached_count < BLOCK_CACHE_MAX_BLOCKS && header->capacity <= BLOCK_CACHE_MAX_BYTES - g_cached_bytes;
	if(kept)
	{
		g_cached[g_cached_count++] = header;
		g_cached_bytes += header->capacity;
	}
	unlock();
	if(!kept)
		give_back(&header, 1);
}

// Gives every cached block back to the system; their count.
int give_back_all()
{
	block_header *evicted[BLOCK_CACHE_MAX_BLOCKS];
	lock();
	const int count = evict(0, true, evicted);
	unlock();
	give_back(evicted, count);
	return count;
}

void *large_alloc(size_t size)
{
	if(size > SIZE_MAX - sizeof(block_header) - BLOCK_CACHE_GRAIN)
		return nullptr;
	size_t capacity = (size + BLOCK_CACHE_GRAIN - 1) / BLOCK_CACHE_GRAIN * BLOCK_CACHE_GRAIN;
	block_header *evicted[BLOCK_CACHE_MAX_BLOCKS];
	int count = 0;
	lock();
	block_header *header = take_cached(size);
	if(!header)
	{
		// Room made and the new block counted in one step, so that another
		// thread's request sees it.
		if(BLOCK_CACHE_BOUNDS_USE)
			count = evict(capacity, false, evicted);
		g_used_bytes += capacity;
	}
	unlock();
	if(header)
		return user_part(header);
	give_back(evicted, count);
	header = static_cast<block_header *>(__real_malloc(sizeof(block_header) + capacity));
	// Refused: once more with nothing cached.
	if(!header && give_back_all() > 0)
		header = static_cast<block_header *>(__real_malloc(sizeof(block_header) + capacity));
	if(!header)
	{
		lock();
		g_used_bytes -= capacity;
		unlock();
		return nullptr;
	}
	header->capacity = capacity;
	header->tag = tag_for(user_part(header));
	return user_part(header);
}

} // namespace

void plat_give_back_kept_blocks()
{
	give_back_all();
}

extern "C" void *__wrap_malloc(size_t size)
{
	return size >= BLOCK_CACHE_MIN_SIZE ? large_alloc(size) : __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if(size != 0 && count > SIZE_MAX / size)
		return nullptr;
	size_t total = count * size;
	if(total < BLOCK_CACHE_MIN_SIZE)
		return __real_calloc(count, size);
	void *block = large_alloc(total);
	if(block)
		memset(block, 0, total);
	return block;
}

extern "C" void __wrap_free(void *block)
{
	if(block_header *header = header_of(block))
		release(header);
	else
		__real_free(block);
}

extern "C" void *__wrap_realloc(void *block, size_t size)
{
	if(!block)
		return __wrap_malloc(size);
	block_header *header = header_of(block);
	// The runtime's block stays the runtime's.
	if(!header)
		return __real_realloc(block, size);
	if(size == 0)
	{
		release(header);
		return nullptr;
	}
	// Stays where it is while it fits and would not waste half of its block.
	if(size <= header->capacity && header->capacity / 2 <= size)
		return block;
	void *moved = __wrap_malloc(size);
	if(!moved)
		return nullptr;
	memcpy(moved, block, header->capacity < size ? header->capacity : size);
	release(header);
	return moved;
}
