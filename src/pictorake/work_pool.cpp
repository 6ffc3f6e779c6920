// The worker threads of a run.
#include "work_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

struct work_pool::shared_items
{
	const item *run = nullptr;
	int count = 0;
	std::atomic<int> next{0};
	int helpers = 0; // workers running items, guarded by the pool's lock
};

int work_pool_thread_count(const char *setting)
{
	if(setting && *setting)
	{
		bool digits = true;
		for(const char *c = setting; *c; c++)
			digits = digits && *c >= '0' && *c <= '9';
		if(digits)
		{
			errno = 0;
			unsigned long long value = strtoull(setting, nullptr, 10);
			if(errno == ERANGE || value > static_cast<unsigned long long>(WORK_POOL_MAX_THREADS))
				return WORK_POOL_MAX_THREADS;
			if(value >= 1)
				return static_cast<int>(value);
		}
	}
	int cpus = plat_cpu_count();
	if(cpus < 1)
		return 1;
	return cpus > WORK_POOL_DEFAULT_MAX_THREADS ? WORK_POOL_DEFAULT_MAX_THREADS : cpus;
}

work_pool::work_pool(int threads)
{
	const int states = threads > 1 ? threads : 1;
	// Every state and start record is in place before the first worker
	// starts, so none of them moves under a running worker.
	m_states.reserve(static_cast<size_t>(states));
	m_starts.reserve(static_cast<size_t>(states));
	for(int i = 0; i < states; i++)
	{
		m_states.push_back(std::make_unique<worker_state>());
		m_starts.push_back(worker_start{this, m_states.back().get()});
	}
	if(threads <= 1)
		return;
	// A worker shares its items while the others run theirs: room for every
	// worker's share, so that listing one never allocates.
	m_shared.reserve(static_cast<size_t>(threads));
	for(int i = 0; i < threads; i++)
	{
		// A system that cannot start another thread leaves the pool with the
		// workers it has; with none, tasks run on the caller's thread.
		plat_thread thread = plat_thread_start(&work_pool::work, &m_starts[static_cast<size_t>(i)], WORK_POOL_STACK_SIZE);
		if(!thread)
			break;
		m_threads.push_back(thread);
	}
}

work_pool::~work_pool()
{
	{
		std::lock_guard<std::mutex> guard(m_lock);
		m_stopping = true;
	}
	m_wake.notify_all();
	for(plat_thread thread : m_threads)
		plat_thread_join(thread);
}

void work_pool::submit(task run, size_t weight)
{
	if(m_threads.empty())
	{
		run(*m_states.front());
		return;
	}
	{
		std::lock_guard<std::mutex> guard(m_lock);
		// Behind every task of at least its weight, so tasks of one weight
		// keep their order, and behind every task passed over enough; each
		// task behind it is passed once more. The export has at most four images
		// a worker in flight, so the walk stays short.
		auto at = m_tasks.end();
		while(at != m_tasks.begin() && std::prev(at)->weight < weight && std::prev(at)->passed < WORK_POOL_MAX_PASSED)
			--at;
		for(auto behind = at; behind != m_tasks.end(); ++behind)
			behind->passed++;
		m_tasks.insert(at, waiting_task{std::move(run), weight, 0});
	}
	m_wake.notify_one();
}

void work_pool::reserve(size_t tasks)
{
	std::lock_guard<std::mutex> guard(m_lock);
	m_tasks.reserve(tasks);
}

void work_pool::work(void *start)
{
	worker_start *begun = static_cast<worker_start *>(start);
	begun->pool->work_loop(*begun->state);
}

void work_pool::work_loop(worker_state &state)
{
	for(;;)
	{
		task run;
		{
			std::unique_lock<std::mutex> guard(m_lock);
			m_wake.wait(guard, [this] { return m_stopping || !m_tasks.empty() || !m_shared.empty(); });
			if(m_tasks.empty() && !m_shared.empty())
			{
				help(guard, state);
				continue;
			}
			if(m_tasks.empty())
				return;
			run = std::move(m_tasks.front().run);
			m_tasks.erase(m_tasks.begin());
		}
		run(state);
	}
}

void work_pool::run_items(shared_items &items, worker_state &state)
{
	for(int i = items.next++; i < items.count; i = items.next++)
		(*items.run)(i, state);
}

// Runs items of the oldest share() that has some left; one whose items are
// all taken leaves the list, so idle workers do not spin on it.
void work_pool::help(std::unique_lock<std::mutex> &guard, worker_state &state)
{
	shared_items *items = m_shared.front();
	if(items->next.load() >= items->count)
	{
		m_shared.erase(m_shared.begin());
		return;
	}
	items->helpers++;
	guard.unlock();
	run_items(*items, state);
	guard.lock();
	items->helpers--;
	if(items->helpers == 0)
		m_helped.notify_all();
}

bool work_pool::owns(const worker_state &state) const
{
	for(const std::unique_ptr<worker_state> &own : m_states)
	{
		if(own.get() == &state)
			return true;
	}
	return false;
}

void work_pool::share(worker_state &caller, int count, const item &run)
{
	shared_items items;
	items.run = &run;
	items.count = count;
	const bool helped = !m_threads.empty() && count > 1 && owns(caller);
	if(helped)
	{
		{
			std::lock_guard<std::mutex> guard(m_lock);
			m_shared.push_back(&items);
		}
		m_wake.notify_all();
	}
	run_items(items, caller);
	if(helped)
	{
		// Every item is taken; wait for the workers still running one.
		std::unique_lock<std::mutex> guard(m_lock);
		auto listed = std::find(m_shared.begin(), m_shared.end(), &items);
		if(listed != m_shared.end())
			m_shared.erase(listed);
		m_helped.wait(guard, [&items] { return items.helpers == 0; });
	}
}

void work_pool::trim_states()
{
	for(std::unique_ptr<worker_state> &state : m_states)
		state->trim();
}
