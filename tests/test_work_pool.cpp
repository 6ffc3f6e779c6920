// The worker pool: its thread count from PICTORAKE_THREADS, that every task
// handed in runs exactly once, on the caller's thread when there is one thread,
// and the order in which waiting tasks are taken.
#include <pictorake/work_pool.h>
#include <platform/threads.h>

#include <gtest/gtest.h>

#include "support/failing_allocations.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

TEST(WorkPool, ThreadCountFromTheSetting)
{
	const int Cpus = plat_cpu_count();
	const int Default = Cpus < 1 ? 1 : (Cpus > 16 ? 16 : Cpus);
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
				Pool.submit([&](worker_state &) {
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

// A task of two pointers is handed in without an allocation while no more
// than the reserved number wait, even with every worker held (so all of them
// wait): a caller short of memory still hands in what it must.
TEST(WorkPool, ReservedRoomTakesTasksWithoutAllocating)
{
	std::atomic<int> Runs(0);
	std::promise<void> Release;
	std::shared_future<void> Released = Release.get_future().share();
	{
		work_pool Pool(2);
		Pool.reserve(40);
		for(int i = 0; i < 2; i++)
			Pool.submit([Released](worker_state &) { Released.wait(); });
		std::atomic<int> *pRuns = &Runs;
		const int Step = 1;
		const long Before = test_allocations_made();
		for(int i = 0; i < 38; i++)
			Pool.submit([pRuns, Step](worker_state &) { *pRuns += Step; }, size_t(i % 3));
		const long Made = test_allocations_made() - Before;
		EXPECT_EQ(Made, 0);
		Release.set_value();
	}
	EXPECT_EQ(Runs, 38);
}

// Tasks that wait are taken the heaviest first, equal weights in the order
// they came, and no task is passed over by more than WORK_POOL_MAX_PASSED
// later ones. Both workers are held while the tasks are handed in; then one
// runs them all, one after another, while the other stays held.
TEST(WorkPool, HeavierWaitingTasksGoFirstButNoneWaitsForever)
{
	struct CCase
	{
		const char *m_pName;
		std::vector<size_t> m_Weights; // handed in in this order
		std::vector<int> m_Order; // indices into m_Weights, in the order run
	};
	std::vector<CCase> vCases = {
		{"heaviest first, equals as they came", {1, 5, 3, 5, 0, 3}, {1, 3, 2, 5, 0, 4}},
		{"all equal: as they came", {7, 7, 7}, {0, 1, 2}},
		{"unweighted: as they came", {0, 0, 0, 0}, {0, 1, 2, 3}},
	};
	// A light task, then more heavy ones than may pass it: it runs after
	// exactly WORK_POOL_MAX_PASSED of them.
	CCase Aging{"passed over enough", {1}, {}};
	for(int i = 0; i < WORK_POOL_MAX_PASSED + 5; i++)
		Aging.m_Weights.push_back(100);
	for(int i = 1; i <= WORK_POOL_MAX_PASSED; i++)
		Aging.m_Order.push_back(i);
	Aging.m_Order.push_back(0);
	for(int i = WORK_POOL_MAX_PASSED + 1; i < static_cast<int>(Aging.m_Weights.size()); i++)
		Aging.m_Order.push_back(i);
	vCases.push_back(Aging);

	for(const CCase &Case : vCases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::promise<void> ReleaseFirst, ReleaseSecond;
		std::shared_future<void> First = ReleaseFirst.get_future().share();
		std::shared_future<void> Second = ReleaseSecond.get_future().share();
		std::mutex Lock;
		std::vector<int> vRun;
		std::atomic<int> Held(0);
		{
			work_pool Pool(2);
			ASSERT_EQ(Pool.workers(), 2);
			Pool.submit([&](worker_state &) { Held++; First.wait(); });
			Pool.submit([&](worker_state &) { Held++; Second.wait(); });
			while(Held < 2)
				std::this_thread::yield();
			for(int i = 0; i < static_cast<int>(Case.m_Weights.size()); i++)
			{
				Pool.submit(
					[&, i](worker_state &) {
						std::lock_guard<std::mutex> Guard(Lock);
						vRun.push_back(i);
					},
					Case.m_Weights[i]);
			}
			ReleaseFirst.set_value();
			for(;;)
			{
				std::lock_guard<std::mutex> Guard(Lock);
				if(vRun.size() == Case.m_Weights.size())
					break;
			}
			ReleaseSecond.set_value();
		}
		EXPECT_EQ(vRun, Case.m_Order);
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

// share(): every item runs once, on the caller alone when it shares from
// outside the pool's workers, with the idle workers' help inside one (each
// item with the state of the worker that runs it), and to the end when every
// worker is busy sharing out items of its own (the callers take all their
// items themselves rather than wait for a free worker).
TEST(WorkPool, SharedItemsRunOnceEvenWhenEveryWorkerShares)
{
	const int ITEMS = 200;
	{
		work_pool Pool(4);
		worker_state Outside;
		std::vector<int> vRuns(ITEMS, 0);
		Pool.share(Outside, ITEMS, [&](int i, worker_state &Worker) {
			EXPECT_EQ(&Worker, &Outside);
			vRuns[size_t(i)]++;
		});
		EXPECT_EQ(vRuns, std::vector<int>(ITEMS, 1)) << "outside the pool's workers";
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
				Pool.submit([&, c](worker_state &Caller) {
					std::mutex StatesLock;
					std::set<worker_state *> States;
					Pool.share(Caller, ITEMS, [&, c](int i, worker_state &Worker) {
						vRuns[size_t(c * ITEMS + i)]++;
						std::lock_guard<std::mutex> Guard(StatesLock);
						States.insert(&Worker);
						std::this_thread::yield();
					});
					EXPECT_LE(States.size(), size_t(Threads));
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
