// Large memory blocks on Windows: kept for the next request instead of being
// given back to the system at every free.
//
// The C runtime's malloc (msvcrt's, on a heap of the system) gives every block
// of about a megabyte and more back to the system when it is freed, and smaller
// large blocks often get freshly committed pages. Every image in flight takes
// several such blocks (the stored block, the inflated pixels, the filtered
// rows, the deflate output and the PNG), so a run asked the system for
// gigabytes of fresh pages: a page fault at the first touch of each, and, at
// each release, a flush of the translation caches of every processor that
// runs a worker. glibc's malloc keeps such blocks once the first is freed (its
// mmap threshold grows), which the Linux build profits from.
//
// The link wraps malloc, calloc, realloc and free (ld --wrap; the C++ runtime,
// zlib and the thread library are linked in statically, so their calls come
// here too; calls inside the system's own DLLs do not). Requests of
// BLOCK_CACHE_MIN_SIZE bytes and more get a block with a header in front; a
// freed one goes to a small cache from which a later request of about its
// size is served. Any other pointer, and every block the runtime itself made
// (strdup and the like), goes to the runtime's free as before. The header's
// tag is the block's address mixed with a constant, so that a block of the
// runtime is never taken for one of these.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
void *__wrap_realloc(void *block, size_t size);
void __wrap_free(void *block);
}

namespace
{

// Smaller requests are left to the runtime's heap, which serves them well.
constexpr size_t BLOCK_CACHE_MIN_SIZE = 64 * 1024;
// Capacities are whole multiples of this, so that blocks of nearby sizes (the
// stored blocks of different pictures) serve each other.
constexpr size_t BLOCK_CACHE_GRAIN = 64 * 1024;
// What the cache holds at most while no one uses it: enough for the blocks of
// every worker between two pictures; more goes back to the system.
constexpr size_t BLOCK_CACHE_MAX_BYTES = 128u * 1024 * 1024;
constexpr int BLOCK_CACHE_MAX_BLOCKS = 64;
const uint64_t BLOCK_TAG = 0x9e3779b97f4a7c15ull;

// In front of every block of this cache; 16 bytes keep the runtime's alignment.
struct block_header
{
	uint64_t tag; // BLOCK_TAG ^ the address handed out
	size_t capacity; // bytes usable behind the header
};
static_assert(sizeof(block_header) == 16, "the header keeps 16-byte alignment");

SRWLOCK g_lock = SRWLOCK_INIT;
block_header *g_cached[BLOCK_CACHE_MAX_BLOCKS];
int g_cached_count = 0;
size_t g_cached_bytes = 0;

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
// and at most twice as large), taken out of the cache; null when none does.
block_header *take_cached(size_t size)
{
	AcquireSRWLockExclusive(&g_lock);
	int best = -1;
	for(int i = 0; i < g_cached_count; i++)
	{
		size_t capacity = g_cached[i]->capacity;
		if(capacity >= size && capacity / 2 <= size && (best < 0 || capacity < g_cached[best]->capacity))
			best = i;
	}
	block_header *header = nullptr;
	if(best >= 0)
	{
		header = g_cached[best];
		g_cached[best] = g_cached[--g_cached_count];
		g_cached_bytes -= header->capacity;
	}
	ReleaseSRWLockExclusive(&g_lock);
	return header;
}

// Puts a freed block into the cache, or gives it back to the system when the
// cache is full.
void release(block_header *header)
{
	AcquireSRWLockExclusive(&g_lock);
	bool kept = g_cached_count < BLOCK_CACHE_MAX_BLOCKS && header->capacity <= BLOCK_CACHE_MAX_BYTES - g_cached_bytes;
	if(kept)
	{
		g_cached[g_cached_count++] = header;
		g_cached_bytes += header->capacity;
	}
	ReleaseSRWLockExclusive(&g_lock);
	if(!kept)
	{
		header->tag = 0;
		__real_free(header);
	}
}

void *large_alloc(size_t size)
{
	if(block_header *header = take_cached(size))
		return user_part(header);
	if(size > SIZE_MAX - sizeof(block_header) - BLOCK_CACHE_GRAIN)
		return nullptr;
	size_t capacity = (size + BLOCK_CACHE_GRAIN - 1) / BLOCK_CACHE_GRAIN * BLOCK_CACHE_GRAIN;
	block_header *header = static_cast<block_header *>(__real_malloc(sizeof(block_header) + capacity));
	if(!header)
		return nullptr;
	header->capacity = capacity;
	header->tag = tag_for(user_part(header));
	return user_part(header);
}

} // namespace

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
