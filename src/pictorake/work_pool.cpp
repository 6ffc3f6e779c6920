// The worker threads of a run.
#include "work_pool.h"

#include <platform/platform.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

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
		try
		{
			m_threads.emplace_back(&work_pool::work, this);
		}
		catch(const std::system_error &)
		{
			break;
		}
	}
}

work_pool::~work_pool()
{
	{
		std::lock_guard<std::mutex> guard(m_lock);
		m_stopping = true;
	}
	m_wake.notify_all();
	for(std::thread &thread : m_threads)
		thread.join();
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

void work_pool::work()
{
	for(;;)
	{
		std::function<void()> task;
		{
			std::unique_lock<std::mutex> guard(m_lock);
			m_wake.wait(guard, [this] { return m_stopping || !m_tasks.empty(); });
			if(m_tasks.empty())
				return;
			task = std::move(m_tasks.front());
			m_tasks.pop_front();
		}
		task();
	}
}
