// Allocations that fail on demand, on the calling thread only, for the tests
// of what the code does when memory runs out: the unit tests' operator new
// (every form) counts this thread's allocations and fails those it is told
// to, the throwing forms with std::bad_alloc, the nothrow ones with null.
// Other threads allocate as usual.
#ifndef TESTS_SUPPORT_FAILING_ALLOCATIONS_H
#define TESTS_SUPPORT_FAILING_ALLOCATIONS_H

// While set, every nothrow allocation of this thread fails (as when no
// engine state can be made); the throwing ones pass.
void test_fail_nothrow_allocations(bool Fail);

// Of this thread's next allocations, the one after `Passing` others fails,
// and only that one; -1 lets every allocation pass again.
void test_fail_one_allocation(long Passing);

// The allocations this thread has made so far, failed ones included.
long test_allocations_made();

#endif
