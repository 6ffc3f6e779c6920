// The export's stock of large buffers: a buffer given back serves the next
// request of about its size and no other, the buffers in use and kept stay
// within the stock's limit, pointers the stock did not hand out are freed and
// never kept, a buffer backed with large pages never serves one filled in
// part, and many threads take and give at once.
#include <pictorake/buffer_stock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

const size_t MIB = size_t(1) << 20;
const size_t GRAIN = BUFFER_STOCK_GRAIN;

// Capacities as the stock makes them: whole grains.
size_t Grains(size_t Count)
{
	return Count * GRAIN;
}

// The stock's own figures stay within its limit.
void ExpectWithin(const buffer_stock &Stock, size_t Limit)
{
	EXPECT_LE(Stock.used_bytes() + Stock.kept_bytes(), Limit) << "used " << Stock.used_bytes() << ", kept " << Stock.kept_bytes();
}

} // namespace

// A buffer given back comes back for the next request it serves: one of its
// very size, one a little smaller within its last grain, and one up to an
// eighth and a grain smaller than its capacity.
TEST(BufferStock, GivenBackServesTheNextRequestOfItsSize)
{
	buffer_stock Stock(64 * MIB);
	void *pFirst = Stock.take(MIB);
	ASSERT_NE(pFirst, nullptr);
	EXPECT_EQ(Stock.used_bytes(), MIB);
	memset(pFirst, 0x5a, MIB);
	Stock.give(pFirst);
	EXPECT_EQ(Stock.used_bytes(), 0u);
	EXPECT_EQ(Stock.kept_bytes(), MIB);

	void *pAgain = Stock.take(MIB);
	EXPECT_EQ(pAgain, pFirst);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	Stock.give(pAgain);
	void *pSmaller = Stock.take(MIB - GRAIN + 1);
	EXPECT_EQ(pSmaller, pFirst);
	Stock.give(pSmaller);

	// A capacity of 19 grains is the most that serves a request of 1 MiB (16
	// grains): 1 MiB, an eighth of it (2 grains) and a grain.
	ASSERT_EQ(buffer_stock_capacity_bound(MIB), Grains(19));
	Stock.trim_to(0);
	void *pLargest = Stock.take(Grains(19));
	ASSERT_NE(pLargest, nullptr);
	Stock.give(pLargest);
	void *pServed = Stock.take(MIB);
	EXPECT_EQ(pServed, pLargest);
	Stock.give(pServed);
	EXPECT_EQ(Stock.kept_bytes(), Grains(19));
	EXPECT_EQ(Stock.used_bytes(), 0u);
}

// Not one much larger or smaller than its grain rules allow: a kept buffer
// too small for a request, or larger than the request's bound, stays kept,
// and the request gets a buffer of its own.
TEST(BufferStock, KeptBufferServesNoRequestOutsideItsBound)
{
	buffer_stock Stock(64 * MIB);
	struct CCase
	{
		const char *m_pWhat;
		size_t m_Kept; // the capacity given back
		size_t m_Asked;
	};
	const CCase aCases[] = {
		{"one byte more than its capacity", MIB, MIB + 1},
		{"much more", MIB, 4 * MIB},
		{"a grain past the bound", Grains(20), MIB},
		{"much less", 4 * MIB, MIB},
		{"a small request", 4 * MIB, BUFFER_STOCK_MIN_SIZE},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		Stock.trim_to(0);
		void *pKept = Stock.take(Case.m_Kept);
		ASSERT_NE(pKept, nullptr);
		Stock.give(pKept);
		ASSERT_EQ(Stock.kept_bytes(), Case.m_Kept);
		void *pNew = Stock.take(Case.m_Asked);
		ASSERT_NE(pNew, nullptr);
		EXPECT_NE(pNew, pKept);
		EXPECT_EQ(Stock.kept_bytes(), Case.m_Kept);
		EXPECT_EQ(Stock.used_bytes(), (Case.m_Asked + GRAIN - 1) / GRAIN * GRAIN);
		memset(pNew, 0x33, Case.m_Asked);
		Stock.give(pNew);
	}
	// Of the kept ones, the smallest that serves a request is the one it gets.
	Stock.trim_to(0);
	void *pLarger = Stock.take(MIB + 2 * GRAIN);
	void *pExact = Stock.take(MIB);
	Stock.give(pLarger);
	Stock.give(pExact);
	void *pBest = Stock.take(MIB - 100);
	EXPECT_EQ(pBest, pExact);
	Stock.give(pBest);
}

// The buffers in use and those kept stay within the limit: a new buffer that
// would pass it first gives kept ones back, the largest first; a buffer given
// back that would pass it is freed. Only buffers in use alone pass it.
TEST(BufferStock, InUseAndKeptStayWithinTheLimit)
{
	const size_t LIMIT = 8 * MIB;
	buffer_stock Stock(LIMIT);
	void *pOne = Stock.take(MIB);
	void *pTwo = Stock.take(2 * MIB);
	void *pThree = Stock.take(3 * MIB);
	ASSERT_TRUE(pOne && pTwo && pThree);
	EXPECT_EQ(Stock.used_bytes(), 6 * MIB);
	Stock.give(pOne);
	Stock.give(pTwo);
	Stock.give(pThree);
	EXPECT_EQ(Stock.used_bytes(), 0u);
	EXPECT_EQ(Stock.kept_bytes(), 6 * MIB);
	ExpectWithin(Stock, LIMIT);

	// 5 MiB new beside 6 MiB kept: 3 MiB must go, the largest first, which
	// is enough.
	void *pFive = Stock.take(5 * MIB);
	ASSERT_NE(pFive, nullptr);
	EXPECT_EQ(Stock.used_bytes(), 5 * MIB);
	EXPECT_EQ(Stock.kept_bytes(), 3 * MIB);
	ExpectWithin(Stock, LIMIT);
	// What is left kept is the 1 and the 2 MiB buffers.
	void *pKeptTwo = Stock.take(2 * MIB);
	void *pKeptOne = Stock.take(MIB);
	EXPECT_EQ(pKeptTwo, pTwo);
	EXPECT_EQ(pKeptOne, pOne);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	EXPECT_EQ(Stock.used_bytes(), 8 * MIB);
	ExpectWithin(Stock, LIMIT);

	// In use alone past the limit: allowed; given back, what would pass the
	// limit is freed, not kept.
	void *pBeyond = Stock.take(4 * MIB);
	ASSERT_NE(pBeyond, nullptr);
	EXPECT_EQ(Stock.used_bytes(), 12 * MIB);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	Stock.give(pFive);
	EXPECT_EQ(Stock.kept_bytes(), 0u) << "kept beside 7 MiB in use, 5 MiB would pass the limit";
	Stock.give(pBeyond);
	EXPECT_EQ(Stock.kept_bytes(), 4 * MIB);
	ExpectWithin(Stock, LIMIT);
	Stock.give(pKeptOne);
	Stock.give(pKeptTwo);
	EXPECT_EQ(Stock.used_bytes(), 0u);
	EXPECT_EQ(Stock.kept_bytes(), 7 * MIB);
	ExpectWithin(Stock, LIMIT);

	// A buffer larger than the limit alone is handed out, and freed at its
	// return.
	void *pHuge = Stock.take(2 * LIMIT);
	ASSERT_NE(pHuge, nullptr);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	Stock.give(pHuge);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	EXPECT_EQ(Stock.used_bytes(), 0u);
}

// A pointer the stock did not hand out, from malloc or from a small request
// the C library served, is freed by give() and never kept: it neither counts
// nor comes back from a later take. The sanitizer builds tell a block freed
// twice or never.
TEST(BufferStock, ForeignAndSmallBuffersAreFreedNotKept)
{
	buffer_stock Stock(64 * MIB);
	void *pForeign = malloc(2 * MIB);
	ASSERT_NE(pForeign, nullptr);
	// Bytes that look like whatever bookkeeping might sit in front of a
	// block: the stock knows its buffers by their address alone.
	memset(pForeign, 0xff, 2 * MIB);
	Stock.give(pForeign);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	EXPECT_EQ(Stock.used_bytes(), 0u);

	for(size_t Size : {size_t(0), size_t(1), size_t(4096), BUFFER_STOCK_MIN_SIZE - 1})
	{
		SCOPED_TRACE(Size);
		void *pSmall = Stock.take(Size);
		ASSERT_NE(pSmall, nullptr);
		EXPECT_EQ(Stock.used_bytes(), 0u);
		memset(pSmall, 0x11, Size > 0 ? Size : 1);
		Stock.give(pSmall);
		EXPECT_EQ(Stock.kept_bytes(), 0u);
	}
	// From BUFFER_STOCK_MIN_SIZE on, buffers are the stock's.
	void *pFirstKept = Stock.take(BUFFER_STOCK_MIN_SIZE);
	EXPECT_EQ(Stock.used_bytes(), GRAIN);
	Stock.give(pFirstKept);
	EXPECT_EQ(Stock.kept_bytes(), GRAIN);

	// A foreign block while the stock's own are out changes none of its
	// figures either.
	void *pOwn = Stock.take(MIB);
	void *pOther = malloc(MIB);
	ASSERT_NE(pOther, nullptr);
	Stock.give(pOther);
	EXPECT_EQ(Stock.used_bytes(), MIB);
	EXPECT_EQ(Stock.kept_bytes(), GRAIN);
	Stock.give(nullptr);
	Stock.give(pOwn);
	EXPECT_EQ(Stock.used_bytes(), 0u);
	EXPECT_EQ(Stock.kept_bytes(), MIB + GRAIN);
}

// A buffer filled whole may be backed with large pages, every one of which
// counts whole once touched: it never serves a request filled in part. One
// filled in part serves either kind.
TEST(BufferStock, LargePagesNeverServeABufferFilledInPart)
{
	buffer_stock Stock(64 * MIB);
	void *pWhole = Stock.take(4 * MIB, BUFFER_FILLED_WHOLE);
	ASSERT_NE(pWhole, nullptr);
	Stock.give(pWhole);
	void *pPart = Stock.take(4 * MIB, BUFFER_FILLED_IN_PART);
	ASSERT_NE(pPart, nullptr);
	EXPECT_NE(pPart, pWhole);
	EXPECT_EQ(Stock.kept_bytes(), 4 * MIB);
	// The whole one serves a whole request still.
	void *pWholeAgain = Stock.take(4 * MIB, BUFFER_FILLED_WHOLE);
	EXPECT_EQ(pWholeAgain, pWhole);
	Stock.give(pWholeAgain);
	Stock.give(pPart);

	// Now both are kept: a request filled in part gets the one filled in
	// part, whatever else would fit.
	void *pPartAgain = Stock.take(4 * MIB - 10, BUFFER_FILLED_IN_PART);
	EXPECT_EQ(pPartAgain, pPart);
	Stock.give(pPartAgain);
	Stock.trim_to(0);

	void *pPartOnly = Stock.take(2 * MIB, BUFFER_FILLED_IN_PART);
	ASSERT_NE(pPartOnly, nullptr);
	Stock.give(pPartOnly);
	void *pServesWhole = Stock.take(2 * MIB, BUFFER_FILLED_WHOLE);
	EXPECT_EQ(pServesWhole, pPartOnly);
	Stock.give(pServesWhole);
}

// trim_to frees kept buffers, the largest first, until at most the bytes asked
// for are kept; buffers in use are not touched.
TEST(BufferStock, TrimToFreesTheLargestFirst)
{
	buffer_stock Stock(64 * MIB);
	void *pOne = Stock.take(MIB);
	void *pTwo = Stock.take(2 * MIB);
	void *pFour = Stock.take(4 * MIB);
	void *pInUse = Stock.take(8 * MIB);
	ASSERT_TRUE(pOne && pTwo && pFour && pInUse);
	Stock.give(pOne);
	Stock.give(pTwo);
	Stock.give(pFour);
	EXPECT_EQ(Stock.kept_bytes(), 7 * MIB);

	Stock.trim_to(7 * MIB);
	EXPECT_EQ(Stock.kept_bytes(), 7 * MIB);
	Stock.trim_to(6 * MIB);
	EXPECT_EQ(Stock.kept_bytes(), 3 * MIB);
	Stock.trim_to(2 * MIB);
	EXPECT_EQ(Stock.kept_bytes(), MIB);
	EXPECT_EQ(Stock.used_bytes(), 8 * MIB);
	// The one left is the smallest.
	void *pLeft = Stock.take(MIB);
	EXPECT_EQ(pLeft, pOne);
	Stock.give(pLeft);
	Stock.trim_to(0);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
	EXPECT_EQ(Stock.used_bytes(), 8 * MIB);
	Stock.give(pInUse);
	EXPECT_EQ(Stock.kept_bytes(), 8 * MIB);
}

// Many threads take and give at once, of sizes that serve one another: no
// buffer is ever handed to two of them at a time (each marks its buffer with
// its own byte and finds the marks still there before giving it back), and
// at the end nothing is in use and what is kept is within the limit.
TEST(BufferStock, ManyThreadsAtOnce)
{
	const size_t LIMIT = 16 * MIB;
	buffer_stock Stock(LIMIT);
	const int THREADS = 8;
	const int ROUNDS = 300;
	std::atomic<int> Faults(0);
	std::atomic<int> Refused(0);
	std::vector<std::thread> vThreads;
	for(int t = 0; t < THREADS; t++)
	{
		vThreads.emplace_back([&, t] {
			uint32_t State = uint32_t(t) * 2654435761u + 1;
			for(int Round = 0; Round < ROUNDS; Round++)
			{
				State = State * 1664525u + 1013904223u;
				// From half a grain to a little over 1 MiB, now and then a
				// small one, filled whole or in part.
				const size_t Size = (State >> 8) % 2 == 0 ? size_t(State >> 12) % (BUFFER_STOCK_MIN_SIZE - 1) + 1 :
									    GRAIN / 2 + size_t(State >> 12) % (MIB + GRAIN);
				const buffer_fill Fill = (State >> 4) % 3 == 0 ? BUFFER_FILLED_IN_PART : BUFFER_FILLED_WHOLE;
				unsigned char *pBuffer = static_cast<unsigned char *>(Stock.take(Size, Fill));
				if(!pBuffer)
				{
					Refused++;
					continue;
				}
				const unsigned char Mark = static_cast<unsigned char>(t * 31 + Round);
				// Its start, middle and end: where another holder would
				// write too.
				memset(pBuffer, Mark, Size < 4096 ? Size : 4096);
				pBuffer[Size / 2] = Mark;
				pBuffer[Size - 1] = Mark;
				std::this_thread::yield();
				for(size_t At : {size_t(0), Size / 2, Size - 1})
				{
					if(pBuffer[At] != Mark)
						Faults++;
				}
				Stock.give(pBuffer);
			}
		});
	}
	for(std::thread &Thread : vThreads)
		Thread.join();
	EXPECT_EQ(Faults, 0) << "a buffer was in two threads' hands at once";
	EXPECT_EQ(Refused, 0);
	EXPECT_EQ(Stock.used_bytes(), 0u);
	EXPECT_LE(Stock.kept_bytes(), LIMIT);
	Stock.trim_to(0);
	EXPECT_EQ(Stock.kept_bytes(), 0u);
}
