// A fixed set of worker threads that run the waiting task of the largest
// weight first, tasks of equal weight in the order they were handed in, and
// no task passed over by more than WORK_POOL_MAX_PASSED later ones. With one
// thread no worker is started: every task runs at once on the caller's
// thread, so a run of one thread is exactly the sequential run.
#ifndef PICTORAKE_WORK_POOL_H
#define PICTORAKE_WORK_POOL_H

#include <platform/threads.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// Threads without PICTORAKE_THREADS: one per CPU the process may run on (its
// affinity mask and CPU quota, see plat_cpu_count), at most this many.
constexpr int WORK_POOL_DEFAULT_MAX_THREADS = 16;
// A waiting task lets at most this many tasks handed in after it go first,
// however heavy they are: the caller may be waiting for it (the console
// prints its images in order) while heavier ones keep coming.
constexpr int WORK_POOL_MAX_PASSED = 32;
// PICTORAKE_THREADS is cut to this many.
constexpr int WORK_POOL_MAX_THREADS = 256;
// The stack each worker reserves. A worker's deepest calls (inflate, the PNG
// encoder, the file write) keep their buffers on the heap and need a few tens
// of KiB; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t WORK_POOL_STACK_SIZE = size_t(8) << 20;
#else
constexpr size_t WORK_POOL_STACK_SIZE = size_t(1) << 20;
#endif

// The thread count of a run: PICTORAKE_THREADS when it holds a whole number of
// at least 1 (cut to WORK_POOL_MAX_THREADS), otherwise one per CPU, at most
// WORK_POOL_DEFAULT_MAX_THREADS. `setting` is the variable's value, null when
// unset; anything but digits counts as unset.
int work_pool_thread_count(const char *setting);

class work_pool
{
public:
	// Starts `threads` workers; 1 or less (or when no thread can be started)
	// runs every task on the caller's thread.
	explicit work_pool(int threads);
	// Runs every task handed in, then ends the workers.
	~work_pool();
	work_pool(const work_pool &) = delete;
	work_pool &operator=(const work_pool &) = delete;

	// Workers started; 0 when tasks run on the caller's thread.
	int workers() const { return static_cast<int>(m_threads.size()); }
	// Hands `task` to a worker, or runs it now when there is none. A free
	// worker takes the waiting task of the largest `weight` (say, what it
	// costs), so that long tasks do not start last and leave the others idle
	// at the end; tasks of equal weight go in the order they came, and a task
	// passed over WORK_POOL_MAX_PASSED times is passed no more.
	void submit(std::function<void()> task, size_t weight = 0);

	// Runs `item(0)` to `item(count - 1)`, each once, and returns when all
	// have run. The calling thread takes items one after another from a
	// shared counter; when it is one of a pool's workers, the workers of that
	// pool that find no task waiting take items too. So it never waits for a
	// worker to become free: with every worker busy the caller runs every
	// item itself. Items may run in any order and at the same time; `item`
	// must not throw.
	static void share(int count, const std::function<void(int)> &item);

private:
	struct shared_items;
	// The start of a worker thread, `pool` being the work_pool.
	static void work(void *pool);
	void work_loop();
	void help(std::unique_lock<std::mutex> &guard);
	static void run_items(shared_items &items);

	std::mutex m_lock;
	std::condition_variable m_wake;
	struct waiting_task
	{
		std::function<void()> run;
		size_t weight;
		int passed; // tasks handed in later and put before it
	};
	// Waiting tasks, the largest weight first, equal weights as they came.
	std::deque<waiting_task> m_tasks;
	// Items of share() that workers may take, and the callers' wait for the
	// workers still running one.
	std::vector<shared_items *> m_shared;
	std::condition_variable m_helped;
	bool m_stopping = false;
	std::vector<plat_thread> m_threads;
};

#endif
