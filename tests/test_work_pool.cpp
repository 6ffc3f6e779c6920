// The worker pool: its thread count from PICTORAKE_THREADS, and that every task
// handed in runs exactly once, on the caller's thread when there is one thread.
#include <pictorake/work_pool.h>
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

TEST(WorkPool, ThreadCountFromTheSetting)
{
	const int Cpus = plat_cpu_count();
	const int Default = Cpus < 1 ? 1 : Cpus > 16 ? 16 : Cpus;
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

// Without a setting, the threads are the CPUs the process may run on: run as
// `taskset -c` runs it, on two CPUs of a machine of more, it starts two.
TEST(WorkPool, DefaultThreadsFollowTheAffinityMask)
{
	cpu_set_t All;
	ASSERT_EQ(sched_getaffinity(0, sizeof(All), &All), 0);
	std::vector<int> vCpus;
	for(int Cpu = 0; Cpu < CPU_SETSIZE; Cpu++)
	{
		if(CPU_ISSET(Cpu, &All))
			vCpus.push_back(Cpu);
	}
	for(size_t Wanted : {size_t(1), size_t(2), size_t(3)})
	{
		if(vCpus.size() < Wanted)
			continue;
		SCOPED_TRACE(Wanted);
		// In a child, so that the test runner keeps its own mask.
		pid_t Child = fork();
		ASSERT_GE(Child, 0);
		if(Child == 0)
		{
			cpu_set_t Some;
			CPU_ZERO(&Some);
			for(size_t i = 0; i < Wanted; i++)
				CPU_SET(vCpus[vCpus.size() - 1 - i], &Some);
			if(sched_setaffinity(0, sizeof(Some), &Some) != 0)
				_exit(100);
			_exit(work_pool_thread_count(nullptr));
		}
		int Status = 0;
		ASSERT_EQ(waitpid(Child, &Status, 0), Child);
		ASSERT_TRUE(WIFEXITED(Status));
		// A CPU quota of the container may allow still fewer.
		EXPECT_EQ(WEXITSTATUS(Status), std::min<int>(int(Wanted), plat_cpu_count()));
	}
}

// share(): every item runs once, on the caller alone outside a pool, with the
// idle workers' help inside one, and to the end when every worker is busy
// sharing out items of its own (the callers take all their items themselves
// rather than wait for a free worker).
TEST(WorkPool, SharedItemsRunOnceEvenWhenEveryWorkerShares)
{
	const int ITEMS = 200;
	{
		std::vector<int> vRuns(ITEMS, 0);
		work_pool::share(ITEMS, [&](int i) { vRuns[size_t(i)]++; });
		EXPECT_EQ(vRuns, std::vector<int>(ITEMS, 1)) << "outside a pool";
	}
	for(int Threads : {2, 8})
	{
		SCOPED_TRACE(Threads);
		const int CALLERS = Threads * 3;
		std::vector<std::atomic<int>> vRuns(static_cast<size_t>(CALLERS * ITEMS));
		std::atomic<int> Finished(0);
		{
			work_pool Pool(Threads);
			for(int c = 0; c < CALLERS; c++)
			{
				Pool.submit([&, c] {
					work_pool::share(ITEMS, [&, c](int i) {
						vRuns[size_t(c * ITEMS + i)]++;
						std::this_thread::yield();
					});
					Finished++;
				});
			}
		}
		EXPECT_EQ(Finished, CALLERS);
		for(int c = 0; c < CALLERS; c++)
			for(int i = 0; i < ITEMS; i++)
				ASSERT_EQ(vRuns[size_t(c * ITEMS + i)].load(), 1) << "caller " << c << ", item " << i;
	}
}
