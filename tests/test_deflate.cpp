// The deflate engine: its streams are plain zlib streams (zlib itself decodes
// them), and inflating accepts a stream only when it is sound and gives
// exactly the asked length.
#include "base/deflate.h"

#include "support/failing_allocations.h"
#include "support/noise.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Rows of RGBA pixels as a tileset image holds them: flat runs, a gradient and
// a little noise, so every level has work to do.
std::vector<unsigned char> ImageLikeBytes(int width, int height)
{
	std::vector<unsigned char> bytes;
	const std::vector<unsigned char> jitter = test_noise_bytes(static_cast<size_t>(width) * height, 7);
	for(int y = 0; y < height; y++)
	{
		bytes.push_back(2); // a row filter byte, as PNG image data has
		for(int x = 0; x < width; x++)
		{
			const bool empty = ((x / 16) + (y / 16)) % 3 == 0;
			const unsigned char noise = jitter[static_cast<size_t>(y) * width + x] & 7;
			bytes.push_back(empty ? 0 : static_cast<unsigned char>(x + noise));
			bytes.push_back(empty ? 0 : static_cast<unsigned char>(y * 2));
			bytes.push_back(empty ? 0 : static_cast<unsigned char>(100 + noise));
			bytes.push_back(empty ? 0 : 255);
		}
	}
	return bytes;
}

// Unfiltered rows of pixel art: runs of a few flat colours, each row the one
// above with a few runs painted over, so that the long matches a higher level
// finds pay.
std::vector<unsigned char> PixelArtRows(int width, int height)
{
	const unsigned char palette[6][4] = {{0, 0, 0, 0}, {200, 30, 30, 255}, {30, 200, 30, 255}, {30, 30, 200, 255}, {250, 250, 250, 255}, {90, 60, 20, 255}};
	const std::vector<unsigned char> picks = test_noise_bytes(static_cast<size_t>(width + height * 9) * 2, 11);
	size_t next = 0;
	auto pick = [&](int count) { return picks[next++ % picks.size()] % count; };
	std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
	auto paint = [&](int x, int run) {
		const unsigned char *colour = palette[pick(6)];
		for(int end = x + run; x < end && x < width; x++)
			std::copy(colour, colour + 4, row.begin() + x * 4);
	};
	for(int x = 0; x < width; x += 4)
		paint(x, 4);
	std::vector<unsigned char> bytes;
	for(int y = 0; y < height; y++)
	{
		for(int change = 0; change < 3; change++)
			paint(pick(width), 1 + pick(8));
		bytes.push_back(0);
		bytes.insert(bytes.end(), row.begin(), row.end());
	}
	return bytes;
}

std::vector<unsigned char> ZlibStream(const std::vector<unsigned char> &data, int level = 6)
{
	uLongf size = compressBound(static_cast<uLong>(data.size()));
	std::vector<unsigned char> stream(size);
	EXPECT_EQ(compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
	stream.resize(size);
	return stream;
}

struct CCompressed
{
	bool m_Ok = false;
	std::vector<unsigned char> m_Stream;
};

// A stream of the engine's into a buffer of the bound's size; `state` may be
// null (a state for the call) or one kept across calls. `level` below 0 asks
// for the image settings of the kind `rows`.
CCompressed CompressWithEngine(const std::vector<unsigned char> &data, int level, pack_state *state = nullptr, pack_rows rows = PACK_ROWS_WEIGHTED)
{
	CCompressed result;
	std::vector<unsigned char> out(static_cast<size_t>(pack_zlib_compress_bound(static_cast<int>(data.size()))));
	int out_size = -1;
	const unsigned char *input = data.empty() ? nullptr : data.data();
	result.m_Ok = level < 0 ? pack_image_compress(state, input, static_cast<int>(data.size()), rows, out.data(), static_cast<int>(out.size()), &out_size) :
				  pack_zlib_compress(state, input, static_cast<int>(data.size()), level, out.data(), static_cast<int>(out.size()), &out_size);
	if(result.m_Ok)
	{
		EXPECT_GT(out_size, 0);
		result.m_Stream.assign(out.begin(), out.begin() + out_size);
	}
	else
	{
		EXPECT_EQ(out_size, 0);
	}
	return result;
}

bool InflateExact(const std::vector<unsigned char> &stream, size_t dst_size, pack_state *state = nullptr)
{
	std::vector<unsigned char> dst(dst_size + 1);
	const pack_inflate_result Result = pack_zlib_inflate(state, stream.data(), static_cast<int>(stream.size()), dst.data(), static_cast<int>(dst_size));
	// Every state here can be made: a stream that fails is a damaged one.
	EXPECT_NE(Result, PACK_INFLATE_NO_MEMORY);
	EXPECT_EQ(Result == PACK_INFLATED, pack_zlib_inflate_exact(state, stream.data(), static_cast<int>(stream.size()), dst.data(), static_cast<int>(dst_size)));
	return Result == PACK_INFLATED;
}

} // namespace

TEST(Deflate, CompressedStreamsAreZlibStreamsOfTheInput)
{
	struct CCase
	{
		const char *m_pWhat;
		std::vector<unsigned char> m_Data;
	};
	const std::vector<CCase> vCases = {
		{"empty", {}},
		{"one byte", {0x5a}},
		{"one letter repeated", std::vector<unsigned char>(2000, 'a')},
		{"incompressible", test_noise_bytes(100000, 1)},
		{"image rows", ImageLikeBytes(256, 256)},
	};
	const int aLevels[] = {0, 1, pack_image_level(), 6, 9, 12, -3, 100};
	for(const CCase &Case : vCases)
	{
		for(int Level : aLevels)
		{
			SCOPED_TRACE(std::string(Case.m_pWhat) + ", level " + std::to_string(Level));
			const CCompressed c = CompressWithEngine(Case.m_Data, Level);
			ASSERT_TRUE(c.m_Ok);
			EXPECT_LE(static_cast<long long>(c.m_Stream.size()), pack_zlib_compress_bound(static_cast<int>(Case.m_Data.size())));

			// zlib, decoding independently of the engine in use.
			std::vector<unsigned char> decoded(Case.m_Data.size() + 1);
			uLongf decoded_size = static_cast<uLongf>(decoded.size());
			ASSERT_EQ(uncompress(decoded.data(), &decoded_size, c.m_Stream.data(), static_cast<uLong>(c.m_Stream.size())), Z_OK);
			decoded.resize(decoded_size);
			EXPECT_EQ(decoded, Case.m_Data);

			std::vector<unsigned char> exact(Case.m_Data.size());
			EXPECT_TRUE(pack_zlib_inflate_exact(nullptr, c.m_Stream.data(), static_cast<int>(c.m_Stream.size()), exact.data(), static_cast<int>(exact.size())));
			EXPECT_EQ(exact, Case.m_Data);
		}
	}
}

TEST(Deflate, BoundCoversTheInputAndMarksTheIntLimit)
{
	const int aSizes[] = {0, 1, 65536, 100000000, INT_MAX};
	for(int Size : aSizes)
	{
		SCOPED_TRACE(Size);
		EXPECT_GE(pack_zlib_compress_bound(Size), static_cast<long long>(Size) + 6); // zlib header and checksum
	}
	EXPECT_EQ(pack_zlib_compress_bound(-1), -1);

	// Input whose worst case passes INT_MAX is refused before it is read: one
	// real byte stands for it here.
	const unsigned char one = 0;
	unsigned char out[16];
	int out_size = 7;
	EXPECT_FALSE(pack_zlib_compress(nullptr, &one, INT_MAX, 1, out, sizeof(out), &out_size));
	EXPECT_EQ(out_size, 0);
}

TEST(Deflate, ImageLevelCompressesImageRows)
{
	const std::vector<unsigned char> data = ImageLikeBytes(512, 512);
	const CCompressed c = CompressWithEngine(data, pack_image_level());
	ASSERT_TRUE(c.m_Ok);
	EXPECT_LT(c.m_Stream.size(), data.size() / 2);
}

TEST(Deflate, InflateAcceptsOnlyTheExactLength)
{
	struct CCase
	{
		const char *m_pWhat;
		size_t m_Size;
	};
	const CCase aCases[] = {
		{"empty stream", 0},
		{"one byte", 1},
		{"a block", 65536},
		{"an image", 4 * 300 * 200},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		const std::vector<unsigned char> data = test_noise_bytes(Case.m_Size, 3);
		const std::vector<unsigned char> stream = ZlibStream(data);
		EXPECT_TRUE(InflateExact(stream, Case.m_Size));
		EXPECT_FALSE(InflateExact(stream, Case.m_Size + 1)) << "a stream one byte short of the asked length";
		if(Case.m_Size > 0)
		{
			EXPECT_FALSE(InflateExact(stream, Case.m_Size - 1)) << "a stream one byte longer than the asked length";
		}
	}
}

TEST(Deflate, InflateRefusesDamagedStreams)
{
	const std::vector<unsigned char> data = ImageLikeBytes(64, 64);
	const std::vector<unsigned char> good = ZlibStream(data);
	ASSERT_TRUE(InflateExact(good, data.size()));

	struct CCase
	{
		const char *m_pWhat;
		std::vector<unsigned char> m_Stream;
	};
	std::vector<CCase> vCases;
	{
		std::vector<unsigned char> s = good;
		s[1] ^= 0x01; // header check bits no longer divide by 31
		vCases.push_back({"header check", s});
	}
	{
		std::vector<unsigned char> s = good;
		s[0] = (s[0] & 0xf0) | 0x07; // compression method 7 instead of deflate
		s[1] = static_cast<unsigned char>(s[1] - (((s[0] << 8) | s[1]) % 31));
		vCases.push_back({"compression method", s});
	}
	{
		// A preset dictionary is flagged; the container has none to give.
		std::vector<unsigned char> s = {0x78, 0x00};
		s[1] = 0x20;
		s[1] = static_cast<unsigned char>(s[1] + (31 - ((s[0] << 8) | s[1]) % 31) % 31);
		s.insert(s.end(), {0, 0, 0, 1});
		s.insert(s.end(), good.begin() + 2, good.end());
		vCases.push_back({"preset dictionary", s});
	}
	{
		std::vector<unsigned char> s = good;
		s.back() ^= 0x40;
		vCases.push_back({"checksum", s});
	}
	{
		std::vector<unsigned char> s = good;
		s[s.size() / 2] ^= 0x10;
		vCases.push_back({"deflate data", s});
	}
	vCases.push_back({"last byte cut", std::vector<unsigned char>(good.begin(), good.end() - 1)});
	vCases.push_back({"checksum cut", std::vector<unsigned char>(good.begin(), good.end() - 4)});
	vCases.push_back({"half", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2)});
	vCases.push_back({"header only", std::vector<unsigned char>(good.begin(), good.begin() + 2)});
	vCases.push_back({"no bytes", {}});
	vCases.push_back({"noise", test_noise_bytes(good.size(), 9)});

	for(const CCase &Case : vCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		EXPECT_FALSE(InflateExact(Case.m_Stream, data.size()));
	}
}

TEST(Deflate, InflateIgnoresBytesAfterTheStream)
{
	const std::vector<unsigned char> data = ImageLikeBytes(32, 32);
	std::vector<unsigned char> stream = ZlibStream(data);
	stream.insert(stream.end(), {1, 2, 3, 4, 5});
	std::vector<unsigned char> dst(data.size());
	EXPECT_TRUE(pack_zlib_inflate_exact(nullptr, stream.data(), static_cast<int>(stream.size()), dst.data(), static_cast<int>(dst.size())));
	EXPECT_EQ(dst, data);
}

TEST(Deflate, RefusesArgumentsOutsideTheirRange)
{
	const std::vector<unsigned char> data = {1, 2, 3};
	const std::vector<unsigned char> stream = ZlibStream(data);
	unsigned char dst[4] = {};
	unsigned char out[64];
	int out_size = 7;

	EXPECT_FALSE(pack_zlib_compress(nullptr, data.data(), -1, 1, out, sizeof(out), &out_size));
	EXPECT_EQ(out_size, 0);
	EXPECT_FALSE(pack_zlib_compress(nullptr, nullptr, 3, 1, out, sizeof(out), &out_size));
	EXPECT_FALSE(pack_zlib_compress(nullptr, data.data(), 3, 1, nullptr, sizeof(out), &out_size));
	EXPECT_FALSE(pack_zlib_compress(nullptr, data.data(), 3, 1, out, -1, &out_size));
	EXPECT_FALSE(pack_zlib_compress(nullptr, data.data(), 3, 1, out, sizeof(out), nullptr));
	EXPECT_FALSE(pack_zlib_compress(nullptr, data.data(), 3, 1, out, 4, &out_size)) << "no room for the stream";
	EXPECT_EQ(out_size, 0);

	EXPECT_FALSE(pack_zlib_inflate_exact(nullptr, stream.data(), -1, dst, 3));
	EXPECT_FALSE(pack_zlib_inflate_exact(nullptr, stream.data(), static_cast<int>(stream.size()), dst, -1));
	EXPECT_FALSE(pack_zlib_inflate_exact(nullptr, nullptr, 5, dst, 3));
	EXPECT_FALSE(pack_zlib_inflate_exact(nullptr, stream.data(), static_cast<int>(stream.size()), nullptr, 3));

	// The empty stream into no buffer at all is a sound request.
	const std::vector<unsigned char> empty = ZlibStream({});
	EXPECT_TRUE(pack_zlib_inflate_exact(nullptr, empty.data(), static_cast<int>(empty.size()), nullptr, 0));
}

TEST(Deflate, Crc32IsTheStandardOne)
{
	const std::vector<unsigned char> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(pack_crc32(0, check.data(), 9), 0xCBF43926u);
	EXPECT_EQ(pack_crc32(0, nullptr, 0), 0u);
	EXPECT_EQ(pack_crc32(0x1234u, check.data(), -4), 0x1234u);

	const std::vector<unsigned char> data = test_noise_bytes(70000, 5);
	const unsigned whole = pack_crc32(0, data.data(), static_cast<int>(data.size()));
	EXPECT_EQ(whole, static_cast<unsigned>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
	const unsigned first = pack_crc32(0, data.data(), 12345);
	EXPECT_EQ(pack_crc32(first, data.data() + 12345, static_cast<int>(data.size()) - 12345), whole);
}

// The image settings give zlib streams of the input, and always the same
// stream for the same input.
TEST(Deflate, ImageCompressionIsAZlibStreamOfTheInput)
{
	const std::vector<unsigned char> data = ImageLikeBytes(300, 200);
	for(int kind = 0; kind < PACK_ROWS_KINDS; kind++)
	{
		SCOPED_TRACE(kind);
		const pack_rows rows = static_cast<pack_rows>(kind);
		const CCompressed c = CompressWithEngine(data, -1, nullptr, rows);
		ASSERT_TRUE(c.m_Ok);
		EXPECT_LT(c.m_Stream.size(), data.size() / 2);
		std::vector<unsigned char> decoded(data.size());
		uLongf decoded_size = static_cast<uLongf>(decoded.size());
		ASSERT_EQ(uncompress(decoded.data(), &decoded_size, c.m_Stream.data(), static_cast<uLong>(c.m_Stream.size())), Z_OK);
		EXPECT_EQ(decoded, data);
		EXPECT_EQ(CompressWithEngine(data, -1, nullptr, rows).m_Stream, c.m_Stream);
	}

	unsigned char out[16];
	int out_size = 7;
	EXPECT_FALSE(pack_image_compress(nullptr, data.data(), -1, PACK_ROWS_WEIGHTED, out, sizeof(out), &out_size));
	EXPECT_EQ(out_size, 0);
	const unsigned char one = 0;
	EXPECT_FALSE(pack_image_compress(nullptr, &one, INT_MAX, PACK_ROWS_WEIGHTED, out, sizeof(out), &out_size)) << "bound past INT_MAX";
	out_size = 7;
	EXPECT_FALSE(pack_image_compress(nullptr, data.data(), 10, PACK_ROWS_KINDS, out, sizeof(out), &out_size)) << "no such kind of rows";
	EXPECT_EQ(out_size, 0);
}

// Engine states are kept and reused from call to call: what one call leaves
// in one (another level, a stream that failed half way) never changes what a
// later call gives. A sequence of mixed calls run on several threads at once
// gives every thread the results of the same sequence run alone.
TEST(Deflate, ReusedStateLeavesNoTraceBetweenCalls)
{
	const std::vector<unsigned char> small = ImageLikeBytes(64, 64);
	const std::vector<unsigned char> large = ImageLikeBytes(512, 300);
	const std::vector<unsigned char> good = ZlibStream(large);
	std::vector<unsigned char> damaged = good;
	damaged[damaged.size() / 2] ^= 0x10;
	const std::vector<unsigned char> cut(good.begin(), good.begin() + good.size() / 3);

	// One step's result: the stream a compression gave, or whether an
	// inflation succeeded and gave the original bytes. Every step of a
	// sequence uses one state.
	auto run_sequence = [&]() {
		std::vector<std::vector<unsigned char>> results;
		pack_state *state = pack_state_new();
		auto compress_step = [&](const std::vector<unsigned char> &data, int level) {
			const CCompressed c = CompressWithEngine(data, level, state);
			results.push_back(c.m_Ok ? c.m_Stream : std::vector<unsigned char>());
		};
		auto inflate_step = [&](const std::vector<unsigned char> &stream) {
			std::vector<unsigned char> dst(large.size());
			const bool ok = pack_zlib_inflate_exact(state, stream.data(), static_cast<int>(stream.size()), dst.data(), static_cast<int>(dst.size()));
			results.push_back({static_cast<unsigned char>(ok), static_cast<unsigned char>(dst == large)});
		};
		for(int round = 0; round < 3; round++)
		{
			compress_step(large, -1);
			compress_step(small, 1);
			inflate_step(damaged);
			compress_step(small, -1);
			inflate_step(good);
			compress_step(large, 9);
			inflate_step(cut);
			inflate_step(good);
			compress_step(large, -1);
			// Everything the state keeps given back: the next round makes it again.
			if(round == 1)
				pack_state_trim(state);
		}
		pack_state_free(state);
		return results;
	};

	const std::vector<std::vector<unsigned char>> alone = run_sequence();
	for(size_t step = 0; step < 9; step++)
	{
		EXPECT_EQ(alone[step], alone[step + 9]) << "step " << step << " changed between rounds";
		EXPECT_EQ(alone[step], alone[step + 18]) << "step " << step << " changed between rounds";
	}
	const std::vector<unsigned char> fails = {0, 0}, passes = {1, 1};
	EXPECT_EQ(alone[2], fails) << "damaged stream";
	EXPECT_EQ(alone[4], passes) << "good stream after a damaged one";
	EXPECT_EQ(alone[6][0], 0) << "cut stream";
	EXPECT_EQ(alone[7], passes) << "good stream after a cut one";
	EXPECT_EQ(alone[0], alone[8]);

	const int THREADS = 4;
	std::vector<std::vector<std::vector<unsigned char>>> threaded(THREADS);
	std::vector<std::thread> threads;
	for(int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t]() { threaded[t] = run_sequence(); });
	for(std::thread &thread : threads)
		thread.join();
	for(int t = 0; t < THREADS; t++)
		EXPECT_TRUE(threaded[t] == alone) << "thread " << t;
}

// Pieces packed apart, each primed with the 32 KiB before it, laid end to end
// behind the header and followed by the combined Adler-32, are one zlib stream
// of the whole input: zlib and the engine in use both inflate it, for pieces
// of every size down to one byte and none, and a piece primed with more than
// the window uses its last 32 KiB.
TEST(Deflate, PiecesJoinIntoOneStream)
{
	const std::vector<unsigned char> data = ImageLikeBytes(700, 190);
	const int total = static_cast<int>(data.size());
	const std::vector<std::vector<int>> splits = {
		{total},
		{1, total - 1},
		{100000, 0, 200000, total - 300000},
		{40000, 40000, 40000, 40000, total - 160000 - 1, 1},
		{3001, 5003, 7005, 11007, 13009, 17011, 19013, total - 75049},
	};
	for(const std::vector<int> &sizes : splits)
	{
		SCOPED_TRACE(std::to_string(sizes.size()) + " pieces");
		std::vector<unsigned char> stream(2);
		pack_zlib_header(stream.data());
		unsigned adler = pack_adler32(nullptr, 0);
		int at = 0;
		for(size_t piece = 0; piece < sizes.size(); piece++)
		{
			const int size = sizes[piece];
			std::vector<unsigned char> out(static_cast<size_t>(pack_piece_bound(size)));
			int out_size = -1;
			// Pieces of every kind's settings mix in one stream.
			const pack_rows rows = static_cast<pack_rows>(piece % PACK_ROWS_KINDS);
			ASSERT_TRUE(pack_image_piece(nullptr, data.data(), at, data.data() + at, size, piece + 1 == sizes.size(), rows, out.data(), &out_size));
			ASSERT_GT(out_size, 0);
			ASSERT_LE(out_size, static_cast<int>(out.size()));
			stream.insert(stream.end(), out.begin(), out.begin() + out_size);
			adler = pack_adler32_combine(adler, pack_adler32(data.data() + at, size), size);
			at += size;
		}
		EXPECT_EQ(adler, static_cast<unsigned>(adler32(1, data.data(), static_cast<uInt>(data.size()))));
		for(int shift = 24; shift >= 0; shift -= 8)
			stream.push_back(static_cast<unsigned char>(adler >> shift));
		std::vector<unsigned char> decoded(data.size());
		uLongf decoded_size = static_cast<uLongf>(decoded.size());
		ASSERT_EQ(uncompress(decoded.data(), &decoded_size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
		EXPECT_EQ(decoded, data);
		EXPECT_TRUE(pack_zlib_inflate_exact(nullptr, stream.data(), static_cast<int>(stream.size()), decoded.data(), total));
		EXPECT_LT(stream.size(), data.size() / 2);
	}
	int out_size = 0;
	unsigned char spare[16];
	EXPECT_FALSE(pack_image_piece(nullptr, data.data(), 0, data.data(), -1, true, PACK_ROWS_WEIGHTED, spare, &out_size));
	EXPECT_FALSE(pack_image_piece(nullptr, data.data(), 0, data.data(), 10, true, PACK_ROWS_KINDS, spare, &out_size));
}

// The fast trial's size is that of zlib's stream at its fastest level with
// the default strategy, in every build, so that both builds choose the same
// filters: smaller for input that packs better, the same for the same input.
TEST(Deflate, TrialSizeFollowsTheInput)
{
	const std::vector<unsigned char> data = ImageLikeBytes(300, 100);
	const std::vector<unsigned char> noise = test_noise_bytes(data.size(), 5);
	std::vector<unsigned char> room(static_cast<size_t>(pack_zlib_compress_bound(static_cast<int>(data.size()))));
	auto trial = [&room](const std::vector<unsigned char> &input, int size, int room_size) {
		return pack_image_trial_size(nullptr, input.data(), size, room.data(), room_size);
	};
	const int all = static_cast<int>(data.size()), whole_room = static_cast<int>(room.size());
	const long long size = trial(data, all, whole_room);
	EXPECT_GT(size, 0);
	EXPECT_EQ(size, static_cast<long long>(ZlibStream(data, 1).size()));
	EXPECT_LT(size, trial(noise, all, whole_room));
	EXPECT_EQ(size, trial(data, all, whole_room));
	EXPECT_EQ(trial(data, -1, whole_room), -1);
	EXPECT_EQ(trial(data, all, 8), -1) << "no room for the stream";
}

// The higher settings for unfiltered rows are preferred exactly where they
// pack the rows enough smaller than the lower ones (a 25th), as the two kinds'
// streams show; and never where the two kinds have the same settings.
TEST(Deflate, HighSettingsArePreferredWhereTheyPay)
{
	const struct
	{
		const char *m_pWhat;
		std::vector<unsigned char> m_Data;
		bool m_HighPays;
	} aCases[] = {
		{"pixel art", PixelArtRows(300, 120), true},
		{"noise", test_noise_bytes(40000, 3), false},
		{"image-like", ImageLikeBytes(300, 100), false},
	};
	const bool alike = std::string(pack_engine_name()) == "zlib";
	for(const auto &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		const CCompressed low = CompressWithEngine(Case.m_Data, -1, nullptr, PACK_ROWS_NONE);
		const CCompressed high = CompressWithEngine(Case.m_Data, -1, nullptr, PACK_ROWS_NONE_HIGH);
		ASSERT_TRUE(low.m_Ok && high.m_Ok);
		const bool pays = high.m_Stream.size() * 25 < low.m_Stream.size() * 24;
		std::vector<unsigned char> room(static_cast<size_t>(pack_zlib_compress_bound(static_cast<int>(Case.m_Data.size()))));
		const pack_high_answer answer =
			pack_image_prefers_high(nullptr, Case.m_Data.data(), static_cast<int>(Case.m_Data.size()), room.data(), static_cast<int>(room.size()));
		ASSERT_NE(answer, PACK_HIGH_UNANSWERED);
		const bool prefers = answer == PACK_TAKE_HIGH;
		EXPECT_EQ(prefers, pays);
		EXPECT_EQ(prefers, Case.m_HighPays && !alike);
		if(alike)
		{
			EXPECT_EQ(high.m_Stream, low.m_Stream);
		}
	}
	const std::vector<unsigned char> data = PixelArtRows(100, 10);
	unsigned char room[8];
	EXPECT_EQ(pack_image_prefers_high(nullptr, data.data(), -1, room, sizeof(room)), PACK_HIGH_UNANSWERED);
	EXPECT_EQ(pack_image_prefers_high(nullptr, data.data(), static_cast<int>(data.size()), nullptr, 0), PACK_HIGH_UNANSWERED);
}

// Where no state is brought and none can be made, every call fails cleanly
// rather than using or freeing the state it does not have.
TEST(Deflate, CallsFailWhenNoStateCanBeMade)
{
	const std::vector<unsigned char> data = ImageLikeBytes(64, 16);
	const int size = static_cast<int>(data.size());
	const std::vector<unsigned char> stream = ZlibStream(data);
	std::vector<unsigned char> out(static_cast<size_t>(pack_piece_bound(size) + pack_zlib_compress_bound(size)));
	const int capacity = static_cast<int>(out.size());
	int out_size = -1;
	std::vector<unsigned char> inflated(data.size());
	test_fail_nothrow_allocations(true);
	const bool compressed = pack_zlib_compress(nullptr, data.data(), size, 6, out.data(), capacity, &out_size);
	const bool image = pack_image_compress(nullptr, data.data(), size, PACK_ROWS_WEIGHTED, out.data(), capacity, &out_size);
	const bool piece = pack_image_piece(nullptr, nullptr, 0, data.data(), size, true, PACK_ROWS_NONE, out.data(), &out_size);
	const long long trial = pack_image_trial_size(nullptr, data.data(), size, out.data(), capacity);
	const pack_high_answer high = pack_image_prefers_high(nullptr, data.data(), size, out.data(), capacity);
	const pack_inflate_result inflated_ok = pack_zlib_inflate(nullptr, stream.data(), static_cast<int>(stream.size()), inflated.data(), size);
	pack_state *state = pack_state_new();
	test_fail_nothrow_allocations(false);
	EXPECT_FALSE(compressed);
	EXPECT_FALSE(image);
	EXPECT_FALSE(piece);
	EXPECT_EQ(out_size, 0);
	EXPECT_EQ(trial, -1);
	EXPECT_EQ(high, PACK_HIGH_UNANSWERED);
	// Memory that is short, not a damaged stream: it may pass later.
	EXPECT_EQ(inflated_ok, PACK_INFLATE_NO_MEMORY);
	EXPECT_EQ(state, nullptr);
	pack_state_free(state);
	EXPECT_TRUE(pack_image_compress(nullptr, data.data(), size, PACK_ROWS_WEIGHTED, out.data(), capacity, &out_size));
}

// On zlib a kept stream takes other settings between calls: what it gives at
// a level is what a fresh stream gives (zlib's own compress2), whatever the
// calls before it used, also when only the strategy changed (the trial packs
// with a stream of its own, the image settings' kinds change level and
// strategy).
TEST(Deflate, KeptStreamWithOtherSettingsIsAFreshOne)
{
	if(std::string(pack_engine_name()) != "zlib")
		GTEST_SKIP() << "libdeflate keeps a compressor per level";
	const std::vector<unsigned char> data = ImageLikeBytes(256, 120);
	pack_state *state = pack_state_new();
	ASSERT_NE(state, nullptr);
	for(int level : {1, 9, 6, 2, 1})
	{
		SCOPED_TRACE(level);
		ASSERT_TRUE(CompressWithEngine(data, -1, state, static_cast<pack_rows>(level % PACK_ROWS_KINDS)).m_Ok);
		std::vector<unsigned char> room(static_cast<size_t>(pack_zlib_compress_bound(static_cast<int>(data.size()))));
		EXPECT_GT(pack_image_trial_size(state, data.data(), static_cast<int>(data.size()), room.data(), static_cast<int>(room.size())), 0);
		const CCompressed c = CompressWithEngine(data, level, state);
		ASSERT_TRUE(c.m_Ok);
		EXPECT_EQ(c.m_Stream, ZlibStream(data, level));
	}
	pack_state_free(state);
}
