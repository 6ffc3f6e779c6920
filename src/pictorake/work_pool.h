// A fixed set of worker threads that run the waiting task of the largest
// weight first, tasks of equal weight in the order they were handed in, and
// no task passed over by more than WORK_POOL_MAX_PASSED later ones. Each
// worker owns a worker_state that it hands to every task and shared item it
// runs. With one thread no worker is started: every task runs at once on the
// caller's thread, with the pool's one state, so a run of one thread is
// exactly the sequential run.
#ifndef PICTORAKE_WORK_POOL_H
#define PICTORAKE_WORK_POOL_H

#include "worker_state.h"

#include <platform/threads.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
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
// of KiB; under an address-space limit every reserved stack counts whole. The
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t WORK_POOL_STACK_SIZE = size_t(8) << 20;
#else
constexpr size_t WORK_POOL_STACK_SIZE = size_t(256) << 10;
#endif

// The thread count of a run: PICTORAKE_THREADS when it holds a whole number of
// at least 1 (cut to WORK_POOL_MAX_THREADS), otherwise one per CPU, at most
// WORK_POOL_DEFAULT_MAX_THREADS. `setting` is the variable's value, null when
// unset; anything but digits counts as unset.
int work_pool_thread_count(const char *setting);

class work_pool
{
public:
	typedef std::function<void(worker_state &worker)> task;
	typedef std::function<void(int index, worker_state &worker)> item;

	// Starts `threads` workers; 1 or less (or when no thread can be started)
	// runs every task on the caller's thread.
	explicit work_pool(int threads);
	// Runs every task handed in, then ends the workers.
	~work_pool();
	work_pool(const work_pool &) = delete;
	work_pool &operator=(const work_pool &) = delete;

	// Workers started; 0 when tasks run on the caller's thread.
	int workers() const { return static_cast<int>(m_threads.size()); }
	// Hands `run` to a worker, or runs it now when there is none. A free
	// worker takes the waiting task of the largest `weight` (say, what it
	// costs), so that long tasks do not start last and leave the others idle
	// at the end; tasks of equal weight go in the order they came, and a task
	// passed over WORK_POOL_MAX_PASSED times is passed no more.
	// A task that needs no more than the room of std::function's own (two
	// pointers, say) is handed in without an allocation while no more than
	// the reserved number wait, so that a caller short of memory still hands
	// in the tasks it must.
	void submit(task run, size_t weight = 0);
	// Room for `tasks` waiting tasks.
	void reserve(size_t tasks);

	// Runs `run(0, ...)` to `run(count - 1, ...)`, each once, and returns when
	// all have run. The calling thread takes items one after another from a
	// shared counter, with `caller`, its own state; when `caller` is the state
	// of one of this pool's workers (a task of this pool shares), the workers
	// that find no task waiting take items too, each with its own state. So it
	// never waits for a worker to become free: with every worker busy the
	// caller runs every item itself. Items may run in any order and at the
	// same time; `run` must not throw.
	void share(worker_state &caller, int count, const item &run);

	// Gives back what every worker's state keeps. Only while no task or
	// shared item of this pool uses its state but the caller, which holds
	// none in use across the call (the export's retry of a picture alone).
	void trim_states();

private:
	struct shared_items;
	struct waiting_task
	{
		task run;
		size_t weight;
		int passed; // tasks handed in later and put before it
	};
	struct worker_start
	{
		work_pool *pool;
		worker_state *state;
	};
	// The start of a worker thread, `start` its worker_start.
	static void work(void *start);
	void work_loop(worker_state &state);
	void help(std::unique_lock<std::mutex> &guard, worker_state &state);
	static void run_items(shared_items &items, worker_state &state);
	bool owns(const worker_state &state) const;

	// One state per worker, or one for the caller when there is none; made
	// before any worker starts and kept to the end.
	std::vector<std::unique_ptr<worker_state>> m_states;
	std::vector<worker_start> m_starts;

	// Guards everything below it. No other lock is held while it is taken
	// (the export never holds its own while it calls into the pool), and none
	// is taken while it is held: it orders with no other lock.
	std::mutex m_lock;
	std::condition_variable m_wake;
	// Waiting tasks, the largest weight first, equal weights as they came;
	// a vector, so that room reserved stays.
	std::vector<waiting_task> m_tasks;
	// Items of share() that workers may take, and the callers' wait for the
	// workers still running one.
	std::vector<shared_items *> m_shared;
	std::condition_variable m_helped;
	bool m_stopping = false;
	std::vector<plat_thread> m_threads;
};

#endif
