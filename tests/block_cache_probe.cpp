// A program linked as pictorake is (the allocator's calls wrapped by
// src/platform/block_cache.cpp) that checks the cache's promises and prints
// one line per check; exit status 0 when all hold. Built for Linux and, for
// the wine tests, for Windows.
#include <platform/threads.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace
{

int g_failed = 0;

void check(bool holds, const char *what)
{
	printf("%s  %s\n", holds ? "passed" : "FAILED", what);
	if(!holds)
		g_failed++;
}

bool filled(const unsigned char *block, size_t size, unsigned char value)
{
	for(size_t i = 0; i < size; i++)
	{
		if(block[i] != value)
			return false;
	}
	return true;
}

} // namespace

int main()
{
#if !defined(_WIN32)
	// As the program sets its allocator up (nothing to set on Windows).
	plat_tune_allocator();
#endif
	const size_t large = 8u * 1024 * 1024;

	// A freed large block serves the next request of about its size.
	void *first = malloc(large);
	memset(first, 0xAB, large);
	// The bytes must reach the block: a store just before free is otherwise dropped.
	asm volatile("" : : "r"(first) : "memory");
	free(first);
	void *second = malloc(large - 1000);
	// The same block, not fresh pages at the same address: its bytes are still there.
	check(second == first && filled(static_cast<unsigned char *>(second), large - 1000, 0xAB),
		"a freed 8 MiB block serves the next request of about that size");
	free(second);

	// calloc gives zeros even from a block that held other bytes.
	unsigned char *zeroed = static_cast<unsigned char *>(calloc(large / 16, 16));
	check(zeroed && filled(zeroed, large, 0), "calloc of a reused block is all zeros");
	free(zeroed);

	// A block far smaller than the cached ones gets one of its own size.
	void *small_large = malloc(100 * 1024);
	check(small_large != first, "a 100 KiB request does not take an 8 MiB block");
	free(small_large);

	// realloc keeps the bytes when it shrinks a block to a tenth and grows it again.
	unsigned char *moving = static_cast<unsigned char *>(malloc(large));
	memset(moving, 0x5A, large);
	moving = static_cast<unsigned char *>(realloc(moving, large / 10));
	check(moving && filled(moving, large / 10, 0x5A), "realloc to a tenth keeps the bytes");
	moving = static_cast<unsigned char *>(realloc(moving, 3 * large));
	check(moving && filled(moving, large / 10, 0x5A), "realloc to three times keeps the bytes");
	check(realloc(moving, 0) == nullptr, "realloc to 0 frees the block");

	// Blocks of the runtime itself go back to it: strdup's, small ones, and
	// realloc of a small one to a large size.
	#if defined(_WIN32)
	char *copy = _strdup("made by the runtime");
#else
	char *copy = strdup("made by the runtime");
#endif
	check(copy && strcmp(copy, "made by the runtime") == 0, "strdup works");
	free(copy);
	char *grown = static_cast<char *>(malloc(16));
	strcpy(grown, "small");
	grown = static_cast<char *>(realloc(grown, large));
	check(grown && strcmp(grown, "small") == 0, "a small block grown to 8 MiB keeps its bytes");
	free(grown);
	volatile size_t huge = SIZE_MAX - 8;
	check(malloc(huge) == nullptr, "a request past the address space gives null");
	check(calloc(huge / 2, 4) == nullptr, "calloc whose product overflows gives null");

	// Many threads at once: every block holds its own bytes to the end.
	std::vector<std::thread> threads;
	bool intact[8] = {};
	for(int t = 0; t < 8; t++)
	{
		threads.emplace_back([t, &intact] {
			bool ok = true;
			for(int round = 0; round < 200; round++)
			{
				size_t size = large / 2 + static_cast<size_t>((round * 37 + t * 11) % 64) * (large / 32);
				unsigned char *block = static_cast<unsigned char *>(malloc(size));
				if(!block)
				{
					ok = false;
					break;
				}
				memset(block, t + 1, size);
				std::this_thread::yield();
				ok = ok && filled(block, size, static_cast<unsigned char>(t + 1));
				free(block);
			}
			intact[t] = ok;
		});
	}
	for(std::thread &thread : threads)
		thread.join();
	bool all = true;
	for(bool ok : intact)
		all = all && ok;
	check(all, "8 threads taking and freeing blocks keep each block's bytes");

#if !defined(_WIN32)
	// The address space the process holds, as the system counts it for a limit.
	auto mapped = [] {
		unsigned long pages = 0;
		FILE *file = fopen("/proc/self/statm", "r");
		if(file)
		{
			if(fscanf(file, "%lu", &pages) != 1)
				pages = 0;
			fclose(file);
		}
		return size_t(pages) * 4096;
	};
	const size_t MiB = size_t(1) << 20;
	plat_give_back_kept_blocks();
	const size_t base = mapped();

	// Blocks cached and blocks in use stay within the cache's bound together.
	std::vector<void *> blocks;
	for(int i = 0; i < 3; i++)
	{
		blocks.push_back(malloc(64 * MiB));
		asm volatile("" : : "r"(blocks.back()) : "memory");
	}
	for(void *block : blocks)
		free(block);
	void *other = malloc(100 * MiB);
	// The compiler may take malloc and free of a block never read as nothing.
	asm volatile("" : : "r"(other) : "memory");
	check(other && mapped() <= base + 256 * MiB + 8 * MiB, "cached blocks give way to a new block beyond the cache's bound");
	free(other);
	plat_give_back_kept_blocks();
	check(mapped() <= base + 8 * MiB, "every kept block goes back to the system on request");

	// Under an address-space limit that the cached blocks fill, a request
	// that none of them serves still succeeds: the cache is given back first.
	blocks.clear();
	for(int i = 0; i < 8; i++)
	{
		blocks.push_back(malloc(16 * MiB));
		asm volatile("" : : "r"(blocks.back()) : "memory");
	}
	for(void *block : blocks)
		free(block);
	struct rlimit saved;
	getrlimit(RLIMIT_AS, &saved);
	struct rlimit limited = saved;
	limited.rlim_cur = mapped() + 32 * MiB;
	const bool set = setrlimit(RLIMIT_AS, &limited) == 0;
	void *wide = set ? malloc(48 * MiB) : nullptr;
	asm volatile("" : : "r"(wide) : "memory");
	setrlimit(RLIMIT_AS, &saved);
	check(set && wide, "under an address-space limit the cache makes way for a request it cannot serve");
	free(wide);
#endif

	printf("%d failed\n", g_failed);
	return g_failed == 0 ? 0 : 1;
}
