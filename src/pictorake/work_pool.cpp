// The worker threads of a run.
#include "work_pool.h"

#include <platform/threads.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

struct work_pool::shared_items
{
	const std::function<void(int)> *item = nullptr;
	int count = 0;
	std::atomic<int> next{0};
	int helpers = 0; // workers running items, guarded by the pool's lock
};

namespace
{
// The pool whose worker this thread is; null on every other thread.
thread_local work_pool *t_pool = nullptr;
} // namespace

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
	if(threads <= 1)
		return;
	for(int i = 0; i < threads; i++)
	{
		// A system that cannot start another thread leaves the pool with the
		// workers it has; with none, tasks run on the caller's thread.
		plat_thread thread = plat_thread_start(&work_pool::work, this, WORK_POOL_STACK_SIZE);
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

void work_pool::submit(std::function<void()> task, size_t weight)
{
	if(m_threads.empty())
	{
		task();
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
		m_tasks.insert(at, waiting_task{std::move(task), weight, 0});
	}
	m_wake.notify_one();
}

void work_pool::work(void *pool)
{
	static_cast<work_pool *>(pool)->work_loop();
}

void work_pool::work_loop()
{
	t_pool = this;
	for(;;)
	{
		std::function<void()> task;
		{
			std::unique_lock<std::mutex> guard(m_lock);
			m_wake.wait(guard, [this] { return m_stopping || !m_tasks.empty() || !m_shared.empty(); });
			if(m_tasks.empty() && !m_shared.empty())
			{
				help(guard);
				continue;
			}
			if(m_tasks.empty())
				return;
			task = std::move(m_tasks.front().run);
			m_tasks.pop_front();
		}
		task();
	}
}

void work_pool::run_items(shared_items &items)
{
	for(int i = items.next++; i < items.count; i = items.next++)
		(*items.item)(i);
}

// Runs items of the oldest share() that has some left; one whose items are
// all taken leaves the list, so idle workers do not spin on it.
void work_pool::help(std::unique_lock<std::mutex> &guard)
{
	shared_items *items = m_shared.front();
	if(items->next.load() >= items->count)
	{
		m_shared.erase(m_shared.begin());
		return;
	}
	items->helpers++;
	guard.unlock();
	run_items(*items);
	guard.lock();
	items->helpers--;
	if(items->helpers == 0)
		m_helped.notify_all();
}

void work_pool::share(int count, const std::function<void(int)> &item)
{
	shared_items items;
	items.item = &item;
	items.count = count;
	work_pool *pool = t_pool;
	if(pool && count > 1)
	{
		{
			std::lock_guard<std::mutex> guard(pool->m_lock);
			pool->m_shared.push_back(&items);
		}
		pool->m_wake.notify_all();
	}
	run_items(items);
	if(pool && count > 1)
	{
		// Every item is taken; wait for the workers still running one.
		std::unique_lock<std::mutex> guard(pool->m_lock);
		auto listed = std::find(pool->m_shared.begin(), pool->m_shared.end(), &items);
		if(listed != pool->m_shared.end())
			pool->m_shared.erase(listed);
		pool->m_helped.wait(guard, [&items] { return items.helpers == 0; });
	}
}
