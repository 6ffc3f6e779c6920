// The run's encoded pictures: the key of a stored block, the one that leads
// and those that follow, and the pictures kept within the limit, the least
// recently used given up first.
#include <pictorake/buffer_stock.h>
#include <pictorake/export_item.h>
#include <pictorake/picture_cache.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/failing_allocations.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

picture_key Key(unsigned Side)
{
	picture_key Key;
	Key.width = Side;
	Key.height = Side;
	Key.loaded_size = int(Side * Side * 4);
	Key.pixel_sum = Side * 7;
	return Key;
}

// A picture of `PngSize` bytes of PNG and no stored block, its PNG from the
// C library (a small buffer goes back to it through the stock).
std::shared_ptr<cached_picture> Picture(buffer_stock &Stock, size_t PngSize)
{
	std::shared_ptr<cached_picture> pPicture = std::make_shared<cached_picture>();
	pPicture->stock = &Stock;
	pPicture->png = static_cast<unsigned char *>(Stock.take(PngSize));
	pPicture->png_size = PngSize;
	return pPicture;
}

// Whether the picture of key `Side` is in the cache: found by `pJob`, which
// gives up the lead it is handed otherwise.
bool IsKept(picture_cache &Cache, unsigned Side, export_job *pJob)
{
	cached_picture_ref Was;
	const picture_cache::lookup Result = Cache.find_or_lead(Key(Side), pJob, &Was);
	if(Result == picture_cache::LEAD)
		Cache.abandon(Key(Side));
	return Result == picture_cache::FOUND;
}

} // namespace

// The key of a zlib stream is the checksum at its end, that of the pixels it
// inflates to; a block stored as it is gets the checksum of its own bytes.
TEST(PictureCache, KeyOfAStoredBlock)
{
	std::vector<unsigned char> vPixels(64 * 4);
	for(size_t i = 0; i < vPixels.size(); i++)
		vPixels[i] = static_cast<unsigned char>(i * 7);
	const uint32_t Sum = adler32(1, vPixels.data(), uInt(vPixels.size()));
	uLongf Size = compressBound(uLong(vPixels.size()));
	std::vector<unsigned char> vStream(Size);
	ASSERT_EQ(compress2(vStream.data(), &Size, vPixels.data(), uLong(vPixels.size()), 9), Z_OK);
	vStream.resize(Size);

	const picture_key Compressed = picture_key_of(8, 8, 256, vStream.data(), int(vStream.size()), true);
	const picture_key AsItIs = picture_key_of(8, 8, 256, vPixels.data(), int(vPixels.size()), false);
	EXPECT_EQ(Compressed.pixel_sum, Sum);
	EXPECT_EQ(AsItIs.pixel_sum, Sum);
	EXPECT_FALSE(Compressed < AsItIs || AsItIs < Compressed) << "the same pixels, the same key";
	EXPECT_TRUE(picture_key_of(8, 4, 256, vStream.data(), int(vStream.size()), true) < Compressed) << "another size, another key";
}

// The first job of a key leads, the next ones follow until the leader is
// done; then the picture is found. A leader that makes no picture hands its
// followers back, and the key is free to lead again.
TEST(PictureCache, OneLeadsTheOthersFollow)
{
	buffer_stock Stock(size_t(64) << 20);
	picture_cache Cache(size_t(16) << 20);
	export_job Leader, FollowerA, FollowerB, Later;
	cached_picture_ref Found;
	EXPECT_EQ(Cache.find_or_lead(Key(10), &Leader, &Found), picture_cache::LEAD);
	EXPECT_EQ(Cache.find_or_lead(Key(10), &FollowerA, &Found), picture_cache::FOLLOW);
	EXPECT_EQ(Cache.find_or_lead(Key(10), &FollowerB, &Found), picture_cache::FOLLOW);
	EXPECT_EQ(Cache.find_or_lead(Key(11), &Later, &Found), picture_cache::LEAD) << "another key";

	const std::shared_ptr<cached_picture> pMade = Picture(Stock, 1000);
	EXPECT_EQ(Cache.finish(Key(10), pMade), (std::vector<export_job *>{&FollowerA, &FollowerB}));
	EXPECT_EQ(Cache.find_or_lead(Key(10), &Later, &Found), picture_cache::FOUND);
	EXPECT_EQ(Found.get(), pMade.get());
	EXPECT_EQ(Cache.bytes(), pMade->bytes());

	EXPECT_EQ(Cache.find_or_lead(Key(11), &FollowerA, &Found), picture_cache::FOLLOW);
	EXPECT_EQ(Cache.abandon(Key(11)), std::vector<export_job *>{&FollowerA});
	EXPECT_EQ(Cache.find_or_lead(Key(11), &FollowerB, &Found), picture_cache::LEAD) << "free to lead again";
	EXPECT_TRUE(Cache.abandon(Key(10)).empty()) << "a picture made is not abandoned";
}

// Pictures are kept within the limit, the least recently used given up first
// (a picture found counts as used); one larger than the limit goes to its
// followers but is not kept; shrink_to gives up what asked; and a picture
// given up stays whole for whoever still holds it.
TEST(PictureCache, KeptWithinTheLimitLeastRecentlyUsedFirst)
{
	buffer_stock Stock(size_t(64) << 20);
	const size_t PNG = size_t(1) << 20;
	const size_t Each = Picture(Stock, PNG)->bytes();
	picture_cache Cache(3 * Each);
	export_job Job;
	cached_picture_ref Found;
	auto Make = [&](unsigned Side, size_t Size) {
		EXPECT_EQ(Cache.find_or_lead(Key(Side), &Job, &Found), picture_cache::LEAD);
		std::shared_ptr<cached_picture> pPicture = Picture(Stock, Size);
		Cache.finish(Key(Side), pPicture);
		return pPicture;
	};
	auto Kept = [&](unsigned Side) { return IsKept(Cache, Side, &Job); };
	Make(1, PNG);
	Make(2, PNG);
	const std::shared_ptr<cached_picture> pThird = Make(3, PNG);
	EXPECT_TRUE(Kept(1)) << "now the most recently used";
	Make(4, PNG);
	EXPECT_FALSE(Kept(2)) << "the least recently used went";
	EXPECT_TRUE(Kept(1));
	EXPECT_TRUE(Kept(3));
	EXPECT_TRUE(Kept(4));
	EXPECT_EQ(Cache.bytes(), 3 * Each);

	Make(5, 4 * PNG);
	EXPECT_FALSE(Kept(5)) << "larger than the limit";
	EXPECT_EQ(Cache.bytes(), 3 * Each);

	Cache.shrink_to(Each);
	EXPECT_EQ(Cache.bytes(), Each);
	EXPECT_FALSE(Kept(3));
	EXPECT_NE(pThird->png, nullptr) << "held, so whole";
	Cache.shrink_to(0);
	EXPECT_EQ(Cache.bytes(), 0u);
}

// Pictures that have served a copy (found, or handed to a follower) outlast
// those that have not, whatever their use: the others go first, when a new
// one needs room and when the cache shrinks; the bytes of the first kind are
// counted apart, for the in-flight budget.
TEST(PictureCache, PicturesThatServedACopyOutlastTheOthers)
{
	buffer_stock Stock(size_t(64) << 20);
	const size_t PNG = size_t(1) << 20;
	const size_t Each = Picture(Stock, PNG)->bytes();
	picture_cache Cache(3 * Each);
	export_job Job, Follower;
	cached_picture_ref Found;
	auto Make = [&](unsigned Side, bool Followed) {
		EXPECT_EQ(Cache.find_or_lead(Key(Side), &Job, &Found), picture_cache::LEAD);
		if(Followed)
		{
			EXPECT_EQ(Cache.find_or_lead(Key(Side), &Follower, &Found), picture_cache::FOLLOW);
		}
		Cache.finish(Key(Side), Picture(Stock, PNG));
	};
	auto Kept = [&](unsigned Side) { return IsKept(Cache, Side, &Job); };
	Make(1, false);
	EXPECT_EQ(Cache.copied_bytes(), 0u);
	EXPECT_TRUE(Kept(1)) << "found: it has served a copy";
	EXPECT_EQ(Cache.copied_bytes(), Each);
	Make(2, true);
	EXPECT_EQ(Cache.copied_bytes(), 2 * Each) << "handed to a follower";
	Make(3, false);
	Make(4, false);
	EXPECT_FALSE(Kept(3)) << "the one that served no copy went, not the older ones";
	EXPECT_EQ(Cache.bytes(), 3 * Each);

	Cache.shrink_to(2 * Each);
	EXPECT_TRUE(Kept(1));
	EXPECT_TRUE(Kept(2));
	EXPECT_FALSE(Kept(4));
	Cache.shrink_to(Each);
	EXPECT_FALSE(Kept(1)) << "then the least recently used of those that served a copy";
	EXPECT_TRUE(Kept(2));
	EXPECT_EQ(Cache.copied_bytes(), Each);
	Cache.shrink_to(0);
	EXPECT_EQ(Cache.bytes(), 0u);
	EXPECT_EQ(Cache.copied_bytes(), 0u);
}

// Where memory runs out as the leader finishes, at any of its allocations,
// its followers still get their turn back with the picture, which is then
// not kept; a shrink never needs memory at all.
TEST(PictureCache, FinishWithoutMemoryStillHandsThePictureOn)
{
	for(long Passing = 0; Passing < 4; Passing++)
	{
		SCOPED_TRACE(Passing);
		buffer_stock Stock(size_t(64) << 20);
		picture_cache Cache(size_t(16) << 20);
		export_job Leader, Follower, Later;
		cached_picture_ref Found;
		ASSERT_EQ(Cache.find_or_lead(Key(12), &Leader, &Found), picture_cache::LEAD);
		ASSERT_EQ(Cache.find_or_lead(Key(20), &Leader, &Found), picture_cache::LEAD);
		const std::shared_ptr<cached_picture> pSmall = Picture(Stock, 500);
		ASSERT_EQ(Cache.finish(Key(20), pSmall), std::vector<export_job *>{});
		ASSERT_EQ(Cache.find_or_lead(Key(12), &Follower, &Found), picture_cache::FOLLOW);
		const std::shared_ptr<cached_picture> pMade = Picture(Stock, 1000);
		const long Before = test_allocations_made();
		test_fail_one_allocation(Passing);
		std::vector<export_job *> vFollowers;
		EXPECT_NO_THROW(vFollowers = Cache.finish(Key(12), pMade));
		test_fail_one_allocation(-1);
		const long Made = test_allocations_made() - Before;
		EXPECT_EQ(vFollowers, std::vector<export_job *>{&Follower});
		// Kept when the failing allocation came after those of finish.
		const picture_cache::lookup Lookup = Cache.find_or_lead(Key(12), &Later, &Found);
		EXPECT_EQ(Lookup, Passing >= Made ? picture_cache::FOUND : picture_cache::LEAD);
		EXPECT_EQ(Cache.bytes(), Passing >= Made ? pMade->bytes() + pSmall->bytes() : pSmall->bytes());

		const long BeforeShrink = test_allocations_made();
		test_fail_one_allocation(0);
		Cache.shrink_to(0);
		test_fail_one_allocation(-1);
		EXPECT_EQ(test_allocations_made(), BeforeShrink) << "shrink_to allocates nothing";
		EXPECT_EQ(Cache.bytes(), 0u);
	}
}
