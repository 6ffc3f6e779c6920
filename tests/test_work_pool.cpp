// The worker pool: its thread count from PICTORAKE_THREADS, and that every task
// handed in runs exactly once, on the caller's thread when there is one thread.
#include <pictorake/work_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(WorkPool, ThreadCountFromTheSetting)
{
	unsigned Cores = std::thread::hardware_concurrency();
	const int Default = Cores < 1 ? 1 : Cores > 16 ? 16 : int(Cores);
	struct CCase
	{
		const char *m_pSetting;
		int m_Threads;
	};
	const CCase aCases[] = {
		{nullptr, Default},
		{"", Default},
		{"1", 1},
		{"16", 16},
		{"40", 40},
		{"0", Default},
		{"-3", Default},
		{"+4", Default},
		{" 4", Default},
		{"4x", Default},
		{"four", Default},
		{"256", 256},
		{"257", 256},
		{"99999999999999999999999", 256},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pSetting ? Case.m_pSetting : "unset");
		EXPECT_EQ(work_pool_thread_count(Case.m_pSetting), Case.m_Threads);
	}
}

TEST(WorkPool, EveryTaskRunsOnce)
{
	for(int Threads : {1, 2, 8})
	{
		SCOPED_TRACE(Threads);
		std::atomic<int> Runs(0);
		std::atomic<int> OnCaller(0);
		const std::thread::id Caller = std::this_thread::get_id();
		{
			work_pool Pool(Threads);
			EXPECT_EQ(Pool.workers(), Threads == 1 ? 0 : Threads);
			for(int i = 0; i < 1000; i++)
			{
				Pool.submit([&] {
					Runs++;
					if(std::this_thread::get_id() == Caller)
						OnCaller++;
				});
			}
		}
		EXPECT_EQ(Runs, 1000);
		EXPECT_EQ(OnCaller, Threads == 1 ? 1000 : 0);
	}
}
