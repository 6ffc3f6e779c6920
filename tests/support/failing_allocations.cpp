// The unit tests' operator new and delete, which fail on demand.
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace
{

// Per-thread variables with constant initial values, so operator new can read them without any
// set-up that might itself allocate.
thread_local bool t_FailNothrow = false;
thread_local long t_PassingBeforeFailure = -1;
thread_local long t_Made = 0;

// Counts one allocation; true when it is to fail.
bool CountAndFail(bool Nothrow)
{
	t_Made++;
	// Returns before the countdown below, so a nothrow allocation refused here doesn't use up one
	// of its passes.
	if(Nothrow && t_FailNothrow)
		return true;
	if(t_PassingBeforeFailure < 0)
		return false;
	// Starting from 2, two allocations pass, the third finds 0 and fails, and the counter is left
	// at -1, which switches the countdown off by itself.
	return t_PassingBeforeFailure-- == 0;
}

void *Allocate(size_t Size)
{
	if(CountAndFail(false))
		throw std::bad_alloc();
	// malloc may return null for zero bytes, which would look like a failure, so at least one byte
	// is asked for.
	void *pBlock = malloc(Size ? Size : 1);
	if(!pBlock)
		throw std::bad_alloc();
	return pBlock;
}

void *AllocateNothrow(size_t Size) noexcept
{
	return CountAndFail(true) ? nullptr : malloc(Size ? Size : 1);
}

} // namespace

void test_fail_nothrow_allocations(bool Fail)
{
	t_FailNothrow = Fail;
}

void test_fail_one_allocation(long Passing)
{
	t_PassingBeforeFailure = Passing;
}

long test_allocations_made()
{
	return t_Made;
}

void *operator new(size_t Size)
{
	return Allocate(Size);
}

void *operator new[](size_t Size)
{
	return Allocate(Size);
}

void *operator new(size_t Size, const std::nothrow_t &) noexcept
{
	return AllocateNothrow(Size);
}

void *operator new[](size_t Size, const std::nothrow_t &) noexcept
{
	return AllocateNothrow(Size);
}

void operator delete(void *pBlock) noexcept
{
	// Every operator new here takes its block from malloc, so each form of delete has to hand it
	// back with free.
	free(pBlock);
}

void operator delete[](void *pBlock) noexcept
{
	free(pBlock);
}

void operator delete(void *pBlock, size_t) noexcept
{
	free(pBlock);
}

void operator delete[](void *pBlock, size_t) noexcept
{
	free(pBlock);
}

void operator delete(void *pBlock, const std::nothrow_t &) noexcept
{
	free(pBlock);
}

void operator delete[](void *pBlock, const std::nothrow_t &) noexcept
{
	free(pBlock);
}
