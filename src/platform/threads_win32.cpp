// The platform unit on Windows, its threads and what they run on: the
// program's own threads, the allocator (left as it is), and the number of
// CPUs the process may use.
#include "threads.h"
#include "win32_internal.h"

#include <memory>
#include <new>

struct plat_thread_record
{
	HANDLE thread;
	void (*entry)(void *);
	void *context;
};

namespace
{

DWORD WINAPI thread_main(LPVOID record)
{
	plat_thread_record *started = static_cast<plat_thread_record *>(record);
	started->entry(started->context);
	return 0;
}

} // namespace

plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size)
{
	std::unique_ptr<plat_thread_record> record(new(std::nothrow) plat_thread_record{nullptr, entry, context});
	if(!record)
		return nullptr;
	record->thread = CreateThread(nullptr, stack_size, thread_main, record.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
	return record->thread ? record.release() : nullptr;
}

void plat_thread_join(plat_thread thread)
{
	if(!thread)
		return;
	WaitForSingleObject(thread->thread, INFINITE);
	CloseHandle(thread->thread);
	delete thread;
}

void plat_tune_allocator()
{
}

void plat_advise_large_block(void *, size_t)
{
	// Large pages on Windows need a privilege that a user's program does not
	// hold; the blocks keep the usual pages.
}

int plat_cpu_count()
{
	// The CPUs of the process's affinity (within its processor group).
	DWORD_PTR process_mask = 0, system_mask = 0;
	int count = 0;
	if(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
	{
		for(; process_mask; process_mask &= process_mask - 1)
			count++;
	}
	if(count < 1)
	{
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		count = info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
	}
	return count;
}
