// The platform unit on POSIX systems, its threads and what they run on:
// the program's own threads (pthreads), the C library's allocator set up for
// them, and the number of CPUs the process may use, within a container's
// CPU quota.
#include "posix_internal.h"
#include "threads.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif

struct plat_thread_record
{
	pthread_t thread;
	void (*entry)(void *);
	void *context;
};

namespace
{

void *thread_main(void *record)
{
	plat_thread_record *started = static_cast<plat_thread_record *>(record);
	started->entry(started->context);
	return nullptr;
}

} // namespace

plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size)
{
	std::unique_ptr<plat_thread_record> record(new(std::nothrow) plat_thread_record{pthread_t(), entry, context});
	pthread_attr_t attributes;
	if(!record || pthread_attr_init(&attributes) != 0)
		return nullptr;
	size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
	pthread_attr_setstacksize(&attributes, stack_size < minimum ? minimum : stack_size);
	int started = pthread_create(&record->thread, &attributes, thread_main, record.get());
	pthread_attr_destroy(&attributes);
	return started == 0 ? record.release() : nullptr;
}

void plat_thread_join(plat_thread thread)
{
	if(!thread)
		return;
	pthread_join(thread->thread, nullptr);
	delete thread;
}

void plat_tune_allocator()
{
#if defined(__GLIBC__)
	mallopt(M_ARENA_MAX, 1);
	// Fixed, so that it does not climb to the size of the last large buffer
	// freed and send those buffers to the heap, where they stay resident
	// beside the ones the export keeps for the next picture itself, within
	// its budget (pictorake/buffer_stock.h): a buffer from PLAT_MAPPED_BLOCK
	// on goes back to the system once the export lets it go.
	mallopt(M_MMAP_THRESHOLD, static_cast<int>(PLAT_MAPPED_BLOCK));
	// The small blocks below that size come and go picture after picture;
	// the heap keeps a few MiB of them rather than giving them back at once.
	mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void plat_advise_large_block(void *block, size_t size)
{
#if defined(MADV_HUGEPAGE)
	if(!block || size < PLAT_LARGE_BLOCK)
		return;
	// The whole pages inside the block; madvise wants a page-aligned start.
	const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
	const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) / page * page;
	if(end > start)
		madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
	(void)block;
	(void)size;
#endif
}

namespace
{

// The first line of a small file, or empty.
std::string read_first_line(const std::string &path)
{
	FILE *file = fopen(path.c_str(), "re");
	if(!file)
		return std::string();
	char line[256] = "";
	bool got = fgets(line, sizeof(line), file) != nullptr;
	fclose(file);
	std::string text = got ? line : "";
	while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.pop_back();
	return text;
}

// The tightest CPU quota set on the cgroup at `path` below `root` or on any of
// its parents up to `root`; 0 when none is. `read_limit` reads one folder's.
int tightest_quota(const std::string &root, std::string path, int (*read_limit)(const std::string &folder))
{
	int tightest = 0;
	for(;;)
	{
		int limit = read_limit(root + path);
		if(limit > 0 && (tightest == 0 || limit < tightest))
			tightest = limit;
		if(path.empty() || path == "/")
			break;
		size_t slash = path.rfind('/');
		path.erase(slash == std::string::npos ? 0 : slash);
	}
	return tightest;
}

int cgroup2_limit(const std::string &folder)
{
	return posix_internal::cpu_quota_limit(read_first_line(folder + "/cpu.max").c_str());
}

int cgroup1_limit(const std::string &folder)
{
	std::string quota = read_first_line(folder + "/cpu.cfs_quota_us");
	std::string period = read_first_line(folder + "/cpu.cfs_period_us");
	return quota.empty() || period.empty() ? 0 : posix_internal::cpu_quota_limit((quota + " " + period).c_str());
}

// The CPU quota of the process's cgroups, version 2 and version 1; 0 when
// none is set. Inside a container the cgroup's own folder is usually the
// mount's root, which the walk up reaches as well.
int cgroup_cpu_limit()
{
	FILE *file = fopen("/proc/self/cgroup", "re");
	if(!file)
		return 0;
	int tightest = 0;
	char line[4096];
	while(fgets(line, sizeof(line), file))
	{
		std::string entry(line);
		while(!entry.empty() && entry.back() == '\n')
			entry.pop_back();
		size_t first = entry.find(':');
		size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
		if(second == std::string::npos)
			continue;
		std::string controllers = entry.substr(first + 1, second - first - 1);
		std::string path = entry.substr(second + 1);
		int limit = 0;
		if(entry.compare(0, first, "0") == 0 && controllers.empty())
		{
			limit = tightest_quota("/sys/fs/cgroup", path, cgroup2_limit);
			int unified = tightest_quota("/sys/fs/cgroup/unified", path, cgroup2_limit);
			limit = limit == 0 || (unified > 0 && unified < limit) ? unified : limit;
		}
		else if(("," + controllers + ",").find(",cpu,") != std::string::npos)
			limit = tightest_quota("/sys/fs/cgroup/" + controllers, path, cgroup1_limit);
		if(limit > 0 && (tightest == 0 || limit < tightest))
			tightest = limit;
	}
	fclose(file);
	return tightest;
}

} // namespace

int posix_internal::cpu_quota_limit(const char *quota_and_period)
{
	long long quota = 0, period = 0;
	char rest = 0;
	if(!quota_and_period || sscanf(quota_and_period, "%lld %lld %c", &quota, &period, &rest) != 2 || quota <= 0 || period <= 0)
		return 0;
	long long cpus = quota / period + (quota % period != 0);
	return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

int plat_cpu_count()
{
	int count = 0;
#if defined(__linux__)
	cpu_set_t set;
	if(sched_getaffinity(0, sizeof(set), &set) == 0)
		count = CPU_COUNT(&set);
#endif
	if(count < 1)
	{
		long online = sysconf(_SC_NPROCESSORS_ONLN);
		count = online < 1 ? 1 : (online > INT_MAX ? INT_MAX : static_cast<int>(online));
	}
#if defined(__linux__)
	int quota = cgroup_cpu_limit();
	if(quota > 0 && quota < count)
		count = quota;
#endif
	return count;
}
