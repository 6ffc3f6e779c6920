// The worker threads of a run.
#include "work_pool.h"

#include <platform/platform.h>

#include <cerrno>
#include <cstdlib>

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

void work_pool::submit(std::function<void()> task)
{
	if(m_threads.empty())
	{
		task();
		return;
	}
	{
		std::lock_guard<std::mutex> guard(m_lock);
		m_tasks.push_back(std::move(task));
	}
	m_wake.notify_one();
}

void work_pool::work(void *pool)
{
	work_pool *self = static_cast<work_pool *>(pool);
	for(;;)
	{
		std::function<void()> task;
		{
			std::unique_lock<std::mutex> guard(self->m_lock);
			self->m_wake.wait(guard, [self] { return self->m_stopping || !self->m_tasks.empty(); });
			if(self->m_tasks.empty())
				return;
			task = std::move(self->m_tasks.front());
			self->m_tasks.pop_front();
		}
		task();
	}
}
