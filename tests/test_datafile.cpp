// The container reader on containers made by the map writer: what it serves
// from sound containers of both versions, and what it does with damaged ones.
#include <engine/shared/datafile.h>

#include "mapwriter.h"

#include <gtest/gtest.h>

#include "support/failing_allocations.h"
#include "support/temp_folder.h"
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// The values climb by 7 modulo 256, so 256 bytes pass before they repeat, and two seeds that
// differ by less than 256 give blocks that differ at every index. Pattern(200, 1) starts 1, 8, 15
// and Pattern(200, 2) starts 2, 9, 16, so one byte is enough to tell which of them a reader
// served.
std::vector<uint8_t> Pattern(size_t Size, unsigned Seed)
{
	std::vector<uint8_t> Bytes(Size);
	for(size_t i = 0; i < Size; i++)
		Bytes[i] = uint8_t(i * 7 + Seed);
	return Bytes;
}

// Gives the item's words without its header. An item that is not served and one with an empty
// payload both come back empty, so tests that care about the difference check the GetItem pointer
// first.
std::vector<int32_t> PayloadOf(const CDataFileReader &Reader, int Index)
{
	const void *pItem = Reader.GetItem(Index, nullptr, nullptr);
	if(!pItem)
		return {};
	std::vector<int32_t> Words(Reader.GetItemSize(Index) / 4);
	// An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
	if(!Words.empty())
		memcpy(Words.data(), pItem, Words.size() * 4);
	return Words;
}

// Loads the block if it is not in memory yet, then copies as many bytes as the reader reports for
// it. A block that fails to load and an empty block both give an empty vector; GetData's pointer
// tells them apart.
std::vector<uint8_t> BlockOf(CDataFileReader &Reader, int Index)
{
	const uint8_t *pData = static_cast<const uint8_t *>(Reader.GetData(Index));
	if(!pData)
		return {};
	return std::vector<uint8_t>(pData, pData + Reader.GetDataSizeLoaded(Index));
}

// Builds the reader's message for a block that reaches past the end of the file, to be compared
// letter for letter. Needs is the stored size the tables give the block, Holds the bytes of it
// that the file still has: CutShort(200, 3) is "cut short (needs 200 bytes, holds 3)".
std::string CutShort(size_t Needs, size_t Holds)
{
	return "cut short (needs " + std::to_string(Needs) + " bytes, holds " + std::to_string(Holds) + ")";
}

// The plain zlib CRC-32 over the whole file in one call, header and trailing bytes included, as an
// independent figure for the one the reader works out at Open.
uint32_t CrcOf(const std::vector<uint8_t> &Bytes)
{
	return uint32_t(crc32(0, Bytes.data(), uInt(Bytes.size())));
}

// What a test expects of one item. The payload is counted in 32-bit words without the item's
// header, while GetItemSize answers in bytes, so the two are compared as 4 * m_Payload.size().
struct CExpectedItem
{
	int m_Type;
	int m_Id;
	std::vector<int32_t> m_Payload;
};

// A container with items of three types added out of type order, two items of
// type 2 sharing an id, an empty item and an empty block.
struct CSampleMap
{
	CMapWriter m_Writer;
	std::vector<CExpectedItem> m_vItems; // in item index order
	std::vector<std::vector<uint8_t>> m_vBlocks;

	// The signature must have at least four characters; four are copied and no terminator is
	// written. The expectations are filled in beside the writer calls, so a change to one list
	// needs the same change in the other.
	CSampleMap(int Version, const char *pSignature)
	{
		m_Writer.m_Version = Version;
		memcpy(m_Writer.m_aSignature, pSignature, 4);
		// Block 0 has a zero byte before its last character, so a reader that took it for a C
		// string would lose the `x`. Block 3 is long and repetitive enough for deflate to shrink
		// it, which the version 4 check relies on.
		m_vBlocks = {{'g', 'r', 'a', 's', 's', 0, 'x'}, Pattern(300, 1), {}, Pattern(5000, 3)};
		for(const std::vector<uint8_t> &Block : m_vBlocks)
			m_Writer.AddData(Block.data(), Block.size());
		m_Writer.AddItem(7, 3, {70});
		m_Writer.AddItem(2, 5, {1, 2, 3, 4, 5, 6});
		m_Writer.AddItem(5, 9, {});
		m_Writer.AddItem(2, 1, {10, 11});
		m_Writer.AddItem(2, 5, {99});
		// The order the file ends up with: ascending by type, and within a type as added. Added as
		// types 7, 2, 5, 2, 2, the items get the indexes 4, 0, 3, 1, 2.
		m_vItems = {{2, 5, {1, 2, 3, 4, 5, 6}}, {2, 1, {10, 11}}, {2, 5, {99}}, {5, 9, {}}, {7, 3, {70}}};
	}
};

// The parameter is the container version and the four signature characters; the two versions and
// two signatures below make four runs of the same test.
class DataFileSound : public ::testing::TestWithParam<std::tuple<int, const char *>>
{
};

} // namespace

TEST_P(DataFileSound, ServesItemsTypesAndBlocks)
{
	const int Version = std::get<0>(GetParam());
	CSampleMap Map(Version, std::get<1>(GetParam()));
	CMapLayout Layout;
	std::vector<uint8_t> File = Map.m_Writer.Build(&Layout);
	// Bytes after the data area belong to the checksum and nothing else.
	File.insert(File.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});

	CTempFolder Folder;
	std::string Path = Folder.Write("sample.map", File);
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));
	EXPECT_EQ(Reader.Crc(), CrcOf(File));

	ASSERT_EQ(Reader.NumItems(), int(Map.m_vItems.size()));
	struct CTypeCase
	{
		int m_Type, m_Start, m_Num;
	};
	// Type 2 holds items 0 to 2, type 5 item 3 and type 7 item 4. Types 3, 0 and -1 are not in the
	// container and must give start 0 and count 0; both outputs begin at -1, so a call that left
	// them untouched would fail.
	for(const CTypeCase &Case : {CTypeCase{2, 0, 3}, CTypeCase{5, 3, 1}, CTypeCase{7, 4, 1}, CTypeCase{3, 0, 0}, CTypeCase{0, 0, 0}, CTypeCase{-1, 0, 0}})
	{
		int Start = -1, Num = -1;
		Reader.GetType(Case.m_Type, &Start, &Num);
		EXPECT_EQ(Start, Case.m_Start) << "type " << Case.m_Type;
		EXPECT_EQ(Num, Case.m_Num) << "type " << Case.m_Type;
	}
	// The base for the distance check in the loop. Absolute addresses are unknown to the test, but
	// the distance from item 0 must equal the distance between the two positions in the file.
	const uint8_t *pFirst = static_cast<const uint8_t *>(Reader.GetItem(0, nullptr, nullptr));
	for(int i = 0; i < Reader.NumItems(); i++)
	{
		const CExpectedItem &Expected = Map.m_vItems[i];
		int Type = -1, Id = -1;
		const uint8_t *pItem = static_cast<const uint8_t *>(Reader.GetItem(i, &Type, &Id));
		ASSERT_NE(pItem, nullptr) << "item " << i;
		EXPECT_EQ(Type, Expected.m_Type) << "item " << i;
		EXPECT_EQ(Id, Expected.m_Id) << "item " << i;
		// Items are served in place, laid out as in the file.
		EXPECT_EQ(pItem - pFirst, std::ptrdiff_t(Layout.m_vItemPos[i] - Layout.m_vItemPos[0])) << "item " << i;
		EXPECT_EQ(Reader.GetItemSize(i), int(4 * Expected.m_Payload.size())) << "item " << i;
		EXPECT_EQ(PayloadOf(Reader, i), Expected.m_Payload) << "item " << i;
	}

	// The first item of the range with the id wins; the key holds 16 bits of id.
	EXPECT_EQ(Reader.FindItem(2, 5), Reader.GetItem(0, nullptr, nullptr));
	EXPECT_EQ(Reader.FindItem(2, 1), Reader.GetItem(1, nullptr, nullptr));
	EXPECT_EQ(Reader.FindItem(7, 3), Reader.GetItem(4, nullptr, nullptr));
	// 65541 has the same low 16 bits as 5, so a lookup that cut the id down to its key field would
	// find item 0 by mistake. It has to answer null.
	EXPECT_EQ(Reader.FindItem(2, 5 + 65536), nullptr);
	// Id 3 exists, but under type 7, and index 3 is the item of type 5: neither may be taken for a
	// match. The next line asks for a type that has no range at all.
	EXPECT_EQ(Reader.FindItem(5, 3), nullptr);
	EXPECT_EQ(Reader.FindItem(3, 0), nullptr);

	ASSERT_EQ(Reader.NumData(), int(Map.m_vBlocks.size()));
	for(int i = 0; i < Reader.NumData(); i++)
	{
		// Both sizes are asked for before GetData, so they must come from the tables without the
		// block being loaded. The stored size is what the file holds; the loaded size is what
		// GetData will hand out.
		EXPECT_EQ(Reader.GetDataSize(i), int(Layout.m_vBlockStoredSize[i])) << "block " << i;
		EXPECT_EQ(Reader.GetDataSizeLoaded(i), int(Map.m_vBlocks[i].size())) << "block " << i;
		// Block 2 is empty and must still give a pointer that is not null, because null means that
		// a block could not be served.
		void *pData = Reader.GetData(i);
		ASSERT_NE(pData, nullptr) << "block " << i;
		EXPECT_EQ(BlockOf(Reader, i), Map.m_vBlocks[i]) << "block " << i;
		// Asking again, by either call, must give the same memory: a caller may hold on to the
		// pointer while it asks for the block once more.
		EXPECT_EQ(Reader.GetData(i), pData) << "block " << i;
		EXPECT_EQ(Reader.GetDataSwapped(i), pData) << "block " << i;
	}
	if(Version == 4)
	{
		// Shows that version 4 really went through compression here; with blocks stored as they
		// are, the comparisons above would pass without testing inflation.
		EXPECT_LT(Reader.GetDataSize(3), 5000);
	}
	EXPECT_TRUE(Reader.Close());
}

INSTANTIATE_TEST_SUITE_P(VersionsAndSignatures, DataFileSound,
	::testing::Combine(::testing::Values(3, 4), ::testing::Values("DATA", "ATAD")));

TEST(DataFile, BlocksAreReadOnFirstUseAndKeptUntilUnloaded)
{
	for(int Version : {3, 4})
	{
		SCOPED_TRACE("version " + std::to_string(Version));
		// Two containers that differ only in the bytes of block 1; stored
		// deflate blocks keep their lengths equal. Block 0 puts block 1 well
		// beyond what a file stream buffers while the tables are read.
		auto Build = [Version](unsigned Seed) {
			// Writes a container with a large filler as block 0 and, as block 1, 200 bytes that
			// depend on the seed. Level 0 makes deflate copy its input, so the stored length
			// follows from the block's length and not from its bytes.
			CMapWriter Writer;
			Writer.m_Version = Version;
			Writer.m_CompressionLevel = 0;
			std::vector<uint8_t> Filler = Pattern(256 << 10, 5);
			Writer.AddData(Filler.data(), Filler.size());
			std::vector<uint8_t> Block = Pattern(200, Seed);
			Writer.AddData(Block.data(), Block.size());
			Writer.AddItem(2, 0, {1});
			return Writer.Build();
		};
		const std::vector<uint8_t> First = Build(1), Second = Build(2);
		// The tables read from the first container are used on the bytes of the second, which
		// works as long as both have the same layout.
		ASSERT_EQ(First.size(), Second.size());

		CTempFolder Folder;
		std::string Path = Folder.Write("lazy.map", First);
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Path.c_str(), 1));

		// Nothing of block 1 was read at Open: it comes from the file as it is now.
		Folder.Write("lazy.map", Second);
		// Folder.Write goes over the file in place, so the stream the reader has open sees the new
		// bytes. A file put in its place by a rename would leave the reader on the old one, and
		// this test would show nothing.
		void *pBlock = Reader.GetData(1);
		ASSERT_NE(pBlock, nullptr);
		EXPECT_EQ(BlockOf(Reader, 1), Pattern(200, 2));

		// Loaded once, then served from memory.
		Folder.Write("lazy.map", First);
		EXPECT_EQ(Reader.GetData(1), pBlock);
		EXPECT_EQ(Reader.GetDataSwapped(1), pBlock);
		EXPECT_EQ(BlockOf(Reader, 1), Pattern(200, 2));

		// Unloading, out-of-range and never-loaded indexes change nothing else.
		Reader.UnloadData(-1);
		// The container has blocks 0 and 1, so 2 is the first index past the end. Block 0 is a
		// valid index whose slot is still empty at this point.
		Reader.UnloadData(2);
		Reader.UnloadData(0);
		EXPECT_EQ(Reader.GetData(1), pBlock);

		// After unloading, block 1 is read from the file again. (Block 0 is
		// read first so that no stream buffer still holds block 1's old bytes.)
		Reader.UnloadData(1);
		EXPECT_EQ(BlockOf(Reader, 0), Pattern(256 << 10, 5));
		// The file holds the first container again, so bytes of seed 1 prove a fresh read; a copy
		// kept in memory would still show seed 2.
		EXPECT_EQ(BlockOf(Reader, 1), Pattern(200, 1));
	}
}

// A compressed block whose inflate state cannot be made is memory that is
// short, not a damaged block: the reason says so, and the block loads once
// the memory is there.
TEST(DataFile, BlockWithoutAnInflateStateIsShortOfMemory)
{
	CMapWriter Writer;
	Writer.m_Version = 4;
	const std::vector<uint8_t> Block = Pattern(5000, 3);
	Writer.AddData(Block.data(), Block.size());
	Writer.AddItem(2, 0, {0});
	CTempFolder Folder;
	const std::string Path = Folder.Write("short.map", Writer.Build());
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));

	// The switch is on for this single call. The result is kept and checked once the switch is off
	// again, so that the assertions' own work is not done under failing allocations.
	test_fail_nothrow_allocations(true);
	void *pFailed = Reader.GetData(0);
	test_fail_nothrow_allocations(false);
	EXPECT_EQ(pFailed, nullptr);
	EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_MEMORY);
	// The amount named is the unpacked size plus the stored size, since both buffers are needed at
	// once to inflate: 5000 bytes and whatever the block takes up in the file.
	EXPECT_STREQ(Reader.ErrorText(), ("too large for the memory available (needs " + std::to_string(Block.size() + size_t(Reader.GetDataSize(0))) + " bytes)").c_str());

	// The failure must not stick to the block: the same call succeeds now, and its success clears
	// the reason.
	ASSERT_NE(Reader.GetData(0), nullptr);
	EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NONE);
	EXPECT_EQ(BlockOf(Reader, 0), Block);
}

TEST(DataFile, HighlyCompressedBlockIsServed)
{
	// Zeros compress close to deflate's maximum ratio; the limit on the
	// recorded unpacked size must still let them through.
	CMapWriter Writer;
	Writer.m_CompressionLevel = 9;
	std::vector<uint8_t> Zeros(4 << 20, 0);
	Writer.AddData(Zeros.data(), Zeros.size());
	CMapLayout Layout;
	std::vector<uint8_t> File = Writer.Build(&Layout);
	// Keeps the test honest about its input. With whole-number division, 4194304 bytes must be
	// stored in at most 4190 for the quotient to pass 1000, which is close to the roughly 1032 to
	// 1 that deflate can reach.
	ASSERT_GT(Zeros.size() / Layout.m_vBlockStoredSize[0], 1000u);

	CTempFolder Folder;
	std::string Path = Folder.Write("zeros.map", File);
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));
	EXPECT_EQ(BlockOf(Reader, 0), Zeros);
}

TEST(DataFile, CrcCoversAFileReadInManyPieces)
{
	// Several times the size of one read at Open, and not a multiple of it:
	// the checksum runs on from piece to piece over every byte.
	CMapWriter Writer;
	Writer.m_Version = 3;
	// Version 3 keeps blocks as they are, so these 204813 bytes make the file longer than three
	// times 65536 (196608). The odd 13 bytes keep the length off a round multiple.
	std::vector<uint8_t> Block = Pattern((200 << 10) + 13, 9);
	Writer.AddData(Block.data(), Block.size());
	Writer.AddItem(2, 0, {1});
	std::vector<uint8_t> File = Writer.Build();
	ASSERT_GT(File.size(), size_t(3) << 16);

	CTempFolder Folder;
	std::string Path = Folder.Write("large.map", File);
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));
	EXPECT_EQ(Reader.Crc(), CrcOf(File));
}

TEST(DataFile, ClosedReaderServesNothing)
{
	CSampleMap Map(4, "DATA");
	CTempFolder Folder;
	std::string Path = Folder.Write("sample.map", Map.m_Writer.Build());

	// A reader that never opened anything and one that was closed after serving a block must
	// answer alike, so nothing of the old container may be left behind by Close.
	CDataFileReader Fresh;
	CDataFileReader Closed;
	ASSERT_TRUE(Closed.Open(Path.c_str(), 1));
	ASSERT_NE(Closed.GetData(0), nullptr);
	EXPECT_TRUE(Closed.Close());

	for(CDataFileReader *pReader : {&Fresh, &Closed})
	{
		CDataFileReader &Reader = *pReader;
		// With no container open the checksum reads as all ones, not as zero.
		EXPECT_EQ(Reader.Crc(), 0xFFFFFFFFu);
		EXPECT_EQ(Reader.NumItems(), 0);
		EXPECT_EQ(Reader.NumData(), 0);
		// The 7 is a value no correct answer here has, so it shows whether the call wrote its
		// outputs even though it found nothing.
		int Start = 7, Num = 7;
		Reader.GetType(2, &Start, &Num);
		EXPECT_EQ(Start, 0);
		EXPECT_EQ(Num, 0);
		int Type = 7, Id = 7;
		EXPECT_EQ(Reader.GetItem(0, &Type, &Id), nullptr);
		EXPECT_EQ(Type, 0);
		EXPECT_EQ(Id, 0);
		EXPECT_EQ(Reader.GetItemSize(0), 0);
		EXPECT_EQ(Reader.FindItem(2, 5), nullptr);
		EXPECT_EQ(Reader.GetDataSize(0), 0);
		EXPECT_EQ(Reader.GetDataSizeLoaded(0), 0);
		EXPECT_EQ(Reader.GetData(0), nullptr);
		// Error and ErrorText tell about the latest GetData, so they are read directly after it,
		// before another call for a block.
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NOT_OPEN);
		EXPECT_STREQ(Reader.ErrorText(), "no container is open");
		EXPECT_EQ(Reader.GetDataSwapped(0), nullptr);
		// Unloading and closing with nothing open do nothing, and Close still reports success, so
		// callers need not keep track of whether a container is open.
		Reader.UnloadData(0);
		EXPECT_TRUE(Reader.Close());
	}
}

TEST(DataFile, IndexesOutOfRangeServeNothing)
{
	CSampleMap Map(4, "DATA");
	CTempFolder Folder;
	std::string Path = Folder.Write("sample.map", Map.m_Writer.Build());
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));

	// The count itself is the first index past the end. INT_MAX catches a range check that adds
	// one to the index before comparing, and INT_MIN one that subtracts from it.
	for(int Index : {-1, Reader.NumItems(), INT_MAX, INT_MIN})
	{
		int Type = 7, Id = 7;
		EXPECT_EQ(Reader.GetItem(Index, &Type, &Id), nullptr) << Index;
		EXPECT_EQ(Type, 0) << Index;
		EXPECT_EQ(Id, 0) << Index;
		EXPECT_EQ(Reader.GetItemSize(Index), 0) << Index;
	}
	for(int Index : {-1, Reader.NumData(), INT_MAX, INT_MIN})
	{
		EXPECT_EQ(Reader.GetData(Index), nullptr) << Index;
		// An index outside the block table gives the same reason as a block whose table entry is
		// unusable: it is missing, which is different from having no container open.
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_BLOCK_MISSING) << Index;
		EXPECT_STREQ(Reader.ErrorText(), "missing") << Index;
		EXPECT_EQ(Reader.GetDataSwapped(Index), nullptr) << Index;
		EXPECT_EQ(Reader.GetDataSize(Index), 0) << Index;
		EXPECT_EQ(Reader.GetDataSizeLoaded(Index), 0) << Index;
		Reader.UnloadData(Index);
	}
}

TEST(DataFile, EmptyContainerOpens)
{
	for(int Version : {3, 4})
	{
		CMapWriter Writer;
		Writer.m_Version = Version;
		CTempFolder Folder;
		std::string Path = Folder.Write("empty.map", Writer.Build());
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Path.c_str(), 1)) << Version;
		EXPECT_EQ(Reader.NumItems(), 0);
		EXPECT_EQ(Reader.NumData(), 0);
		// 65535 is the largest type that fits in 16 bits. With no type entries, each of these
		// gives an empty range, and a lookup in an empty range finds nothing.
		for(int Type : {0, 1, 2, 65535})
		{
			int Start = 7, Num = 7;
			Reader.GetType(Type, &Start, &Num);
			EXPECT_EQ(Start, 0);
			EXPECT_EQ(Num, 0);
			EXPECT_EQ(Reader.FindItem(Type, 0), nullptr);
		}
		EXPECT_EQ(Reader.GetItem(0, nullptr, nullptr), nullptr);
		EXPECT_EQ(Reader.GetData(0), nullptr);
	}
}

TEST(DataFile, OpenChecksTheNameCase)
{
	CSampleMap Map(4, "DATA");
	CTempFolder Folder;
	Folder.Write("grass.map", Map.m_Writer.Build());
	CDataFileReader Reader;
	// The wrong case has to fail whether or not the file system tells the two names apart. The
	// right name is tried last on the same reader, so two failed attempts must not keep it from
	// opening.
	EXPECT_FALSE(Reader.Open(Folder.Path("Grass.map").c_str(), 1));
	EXPECT_FALSE(Reader.Open(Folder.Path("missing.map").c_str(), 1));
	EXPECT_TRUE(Reader.Open(Folder.Path("grass.map").c_str(), 1));
}

TEST(DataFile, OpenSaysWhyTheFileDoesNotOpen)
{
	CSampleMap Map(4, "DATA");
	CTempFolder Folder;
	const std::string Good = Folder.Write("grass.map", Map.m_Writer.Build());
	Folder.Write("Castle.map", Map.m_Writer.Build());
	fs::create_directory(Folder.Path("maps.map"));
	// Opening a pipe for reading normally waits until something writes to it. Nothing does here,
	// so a reader that opened the path before looking at its kind would hang the test instead of
	// failing it.
	ASSERT_EQ(mkfifo(Folder.Path("pipe.map").c_str(), 0600), 0);
	std::error_code Error;
	// A link that points to itself: following it ends with ELOOP, a failure other than a missing
	// file, so the reason must carry the system's own text.
	fs::create_symlink("loop.map", Folder.Path("loop.map"), Error);
	ASSERT_FALSE(Error) << Error.message();
	Folder.Write("locked.map", Map.m_Writer.Build());
	// The bytes have to be written first, since a file without permissions could not be opened for
	// writing afterwards by an ordinary user.
	fs::permissions(Folder.Path("locked.map"), fs::perms::none);
	const bool Root = geteuid() == 0;

	struct CCase
	{
		std::string m_Path;
		int m_Error;
		std::string m_Text;
		bool m_NeedsPermissions = false; // root reads any file
	};
	// The system's messages are taken from strerror when the test runs, because their wording
	// depends on the platform. The castle row asks in lower case for the file written above as
	// `Castle.map`.
	const CCase aCases[] = {
		{Folder.Path("missing.map"), DATAFILE_ERROR_NOT_FOUND, "no such file"},
		{Folder.Path("maps.map"), DATAFILE_ERROR_NOT_FILE, "not a regular file"},
		{Folder.Path("pipe.map"), DATAFILE_ERROR_NOT_FILE, "not a regular file"},
		{Folder.Path("castle.map"), DATAFILE_ERROR_NAME_CASE, "the name on disk is `Castle.map` (other letter case)"},
		{Folder.Path("loop.map"), DATAFILE_ERROR_UNREADABLE, std::string("cannot be read: ") + strerror(ELOOP)},
		{Folder.Path("locked.map"), DATAFILE_ERROR_UNREADABLE, std::string("cannot be read: ") + strerror(EACCES), true},
	};
	for(const CCase &Case : aCases)
	{
		if(Case.m_NeedsPermissions && Root)
		{
			std::cout << "skipped " << Case.m_Path << ": running as root, which reads a file whatever its permissions\n";
			continue;
		}
		// A failed Open reports its reason and keeps the sound container.
		CDataFileReader Reader;
		// A new reader for each row, so that one row's outcome cannot carry over into the next. It
		// holds a sound container before the failing Open is tried.
		ASSERT_TRUE(Reader.Open(Good.c_str(), 1));
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NONE);
		EXPECT_FALSE(Reader.Open(Case.m_Path.c_str(), 1)) << Case.m_Path;
		EXPECT_EQ(Reader.Error(), Case.m_Error) << Case.m_Path;
		EXPECT_EQ(std::string(Reader.ErrorText()), Case.m_Text) << Case.m_Path;
		EXPECT_EQ(Reader.NumItems(), int(Map.m_vItems.size())) << Case.m_Path;
		// The next success clears the reason.
		ASSERT_TRUE(Reader.Open(Good.c_str(), 1));
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NONE);
		EXPECT_STREQ(Reader.ErrorText(), "");
	}
}

namespace
{

// Changes the bytes of a finished container. The layout it gets is that of the undamaged file;
// patches take their table positions from it because these differ between versions 3 and 4, and
// each row runs on both unless it is marked for version 4.
typedef std::function<void(std::vector<uint8_t> &, const CMapLayout &)> FPatch;

// Base container for damage: items 0 and 1 of type 2, item 2 of type 6 (item
// area offsets 0, 32, 48; 60 bytes); blocks 0 to 2.
struct CDamageBase
{
	// An item takes an 8-byte header and 4 bytes a word: 8 + 24 = 32, 8 + 8 = 16 and 8 + 4 = 12,
	// which gives the offsets 0, 32 and 48 and the end at 60. The table's literal offsets and
	// sizes depend on these payloads. The items are listed in type order, so a position here is
	// also the item's index in the file.
	std::vector<CExpectedItem> m_vItems = {{2, 0, {1, 2, 3, 4, 5, 6}}, {2, 1, {7, 8}}, {6, 3, {9}}};
	std::vector<std::vector<uint8_t>> m_vBlocks = {{'g', 'r', 'a', 's', 's', 0}, Pattern(64, 1), Pattern(100, 2)};

	std::vector<uint8_t> Build(int Version, CMapLayout *pLayout) const
	{
		CMapWriter Writer;
		Writer.m_Version = Version;
		for(const std::vector<uint8_t> &Block : m_vBlocks)
			Writer.AddData(Block.data(), Block.size());
		for(const CExpectedItem &Item : m_vItems)
			Writer.AddItem(Item.m_Type, Item.m_Id, Item.m_Payload);
		return Writer.Build(pLayout);
	}
};

// Some messages name stored sizes, which are known once the container of a given version is built,
// so the text is made from the layout at the time of the check.
typedef std::function<std::string(const CMapLayout &)> FReasonText;

// Why one block is not served, as the reader reports it.
struct CBlockReason
{
	int m_Error;
	FReasonText m_Text;
};

// For reasons that name no size of the container: the layout is ignored and the text returned as
// given.
FReasonText Text(std::string Fixed)
{
	return [=](const CMapLayout &) { return Fixed; };
}

// Shared by the four rows where inflating itself shows the damage: an unpacked size off by one
// either way, a broken zlib header and a broken zlib checksum.
const char *const NOT_INFLATING = "damaged (does not inflate to its size)";

// What the reader makes of one damaged container.
struct CDamage
{
	// The defaults describe the base container served whole. A row states just what its damage
	// changes, and whatever it does not name is checked against the undamaged values.
	std::string m_Name;
	FPatch m_Patch;
	bool m_Opens = true;
	int m_Error = DATAFILE_ERROR_NONE; // why Open failed
	std::string m_ErrorText;
	bool m_Version4Only = false;
	std::set<int> m_BrokenItems; // null, size 0
	// A payload runs from the item's offset to the next item's, or to the end of the area, less
	// the 8-byte header. With item 2 moved to 56, item 1 has 56 - 32 - 8 = 16 bytes and item 2 has
	// 4 left, too few for a header. With item 1 moved to 4, it has 48 - 4 - 8 = 36, and item 0 has
	// too little room.
	std::map<int, int> m_ItemSizes; // items served with a payload size the damage changed
	std::set<int> m_BlocksOutside; // null, stored and loaded size 0
	std::set<int> m_BlocksUnloadable; // null, stored size as written
	// Such a block is still read and copied, but neither its bytes nor the reader's reason are
	// compared.
	std::set<int> m_BlocksUnchecked; // whatever their bytes make of them, read safely
	std::map<int, CBlockReason> m_BlockReasons; // for every block outside or unloadable
	// What GetType must answer. A range too long is cut to the items there are: start 2 with count
	// 5 gives 1. An entry with a negative start or count counts as an empty range at 0. When two
	// entries name type 2 the first one is used, and type 6, whose entry was overwritten, is no
	// longer found.
	std::vector<std::array<int, 3>> m_Types = {{2, 0, 2}, {6, 2, 1}}; // type, start, num

	// clang-format off
	CDamage &V4() { m_Version4Only = true; return *this; }
	// The setters return the object, so a row is written as one chain. Those that take a set or a
	// list replace what was there; ItemSize and Reason add one entry a call and are repeated for
	// several.
	CDamage &BrokenItems(std::set<int> Items) { m_BrokenItems = Items; return *this; }
	CDamage &ItemSize(int Item, int Size) { m_ItemSizes[Item] = Size; return *this; }
	CDamage &Outside(std::set<int> Blocks) { m_BlocksOutside = Blocks; return *this; }
	CDamage &Unloadable(std::set<int> Blocks) { m_BlocksUnloadable = Blocks; return *this; }
	CDamage &Unchecked(std::set<int> Blocks) { m_BlocksUnchecked = Blocks; return *this; }
	CDamage &Types(std::vector<std::array<int, 3>> Types) { m_Types = Types; return *this; }
	// The parameter hides the function Text inside this body only; rows still call Text("missing")
	// for the argument.
	CDamage &Reason(int Block, int Error, FReasonText Text) { m_BlockReasons[Block] = {Error, Text}; return *this; }
	// clang-format on
};

// A row whose Open must fail. Its item, block and type expectations stay at their defaults and are
// not looked at: the test checks instead that the container opened before is still served.
CDamage Rejected(std::string Name, FPatch Patch, int Error, std::string ErrorText)
{
	CDamage Damage;
	Damage.m_Name = Name;
	Damage.m_Patch = Patch;
	Damage.m_Opens = false;
	Damage.m_Error = Error;
	Damage.m_ErrorText = ErrorText;
	return Damage;
}

CDamage NotAMap(std::string Name, FPatch Patch)
{
	return Rejected(Name, Patch, DATAFILE_ERROR_NOT_CONTAINER, "not a map file");
}

// The number is given as the message prints it, a signed decimal: the word 0xFFFFFFFF is "-1", and
// the bytes 00 00 00 04, read lowest first, are "67108864".
CDamage Version(std::string Name, FPatch Patch, std::string Version)
{
	return Rejected(Name, Patch, DATAFILE_ERROR_VERSION, "version " + Version + " is not supported");
}

CDamage DamagedTables(std::string Name, FPatch Patch, std::string Which)
{
	return Rejected(Name, Patch, DATAFILE_ERROR_DAMAGED_TABLES, "damaged tables (" + Which + ")");
}

std::string PastTheEnd(const char *pSection)
{
	return std::string("the ") + pSection + " runs past the end of the file";
}

// A row whose container must open, with no error and an empty text after Open; the damage shows
// later, in the items, types or blocks named by the chained calls.
CDamage Opens(std::string Name, FPatch Patch)
{
	CDamage Damage;
	Damage.m_Name = Name;
	Damage.m_Patch = Patch;
	return Damage;
}

// For header fields, whose offsets are the same in both versions. It overwrites four bytes and
// leaves the file's length alone.
FPatch Word(size_t Offset, uint32_t Value)
{
	return [=](std::vector<uint8_t> &File, const CMapLayout &) { map_put_u32(File, Offset, Value); };
}

// Copies over bytes that are there already. The file does not grow, so offset and length have to
// stay inside it.
FPatch Bytes(size_t Offset, std::vector<uint8_t> Values)
{
	return [=](std::vector<uint8_t> &File, const CMapLayout &) { std::copy(Values.begin(), Values.end(), File.begin() + Offset); };
}

// A table word given by the layout: which table, and the entry's word index.
FPatch TableWord(size_t CMapLayout::*pTable, size_t WordIndex, uint32_t Value)
{
	// Words are counted from the start of the table the member pointer names. Offset and size
	// tables have one word an entry. The type table has three, for type, start and count, so words
	// 1 and 2 are the first entry's start and count, and words 3, 4 and 5 the second entry's type,
	// start and count.
	return [=](std::vector<uint8_t> &File, const CMapLayout &Layout) { map_put_u32(File, Layout.*pTable + 4 * WordIndex, Value); };
}

// The new length is worked out from the undamaged layout. The rows use it to cut the file, which
// leaves the header's figures claiming more than is there.
FPatch Resize(std::function<size_t(const CMapLayout &)> Size)
{
	return [=](std::vector<uint8_t> &File, const CMapLayout &Layout) { File.resize(Size(Layout)); };
}

std::vector<CDamage> DamageTable()
{
	const uint32_t Negative = uint32_t(-1);
	// The rejected rows come first, roughly in the order a reader meets the damage: signature,
	// version, counts, then where each table ends. The large counts are picked for their products:
	// 2^30 item offsets of 4 bytes make 2^32, which is 0 in 32 bits and would pass a check against
	// the file's length unless it is done in a wider type.
	return {
		NotAMap("empty file", Resize([](const CMapLayout &) { return size_t(0); })),
		NotAMap("header cut short", Resize([](const CMapLayout &) { return size_t(35); })),
		NotAMap("signature in lower case", Bytes(MAP_HDR_SIGNATURE, {'a', 't', 'a', 'd'})),
		NotAMap("other signature", Bytes(MAP_HDR_SIGNATURE, {'D', 'A', 'T', 'B'})),
		Version("version 2", Word(MAP_HDR_VERSION, 2), "2"),
		Version("version 5", Word(MAP_HDR_VERSION, 5), "5"),
		// 00 00 00 04 reads as 0x4000000, whichever signature.
		Version("version stored big-endian", Bytes(MAP_HDR_VERSION, {0, 0, 0, 4}), "67108864"),
		Version("negative version", Word(MAP_HDR_VERSION, Negative), "-1"),
		DamagedTables("negative type count", Word(MAP_HDR_TYPE_COUNT, Negative), "negative type count"),
		DamagedTables("negative item count", Word(MAP_HDR_ITEM_COUNT, Negative), "negative item count"),
		DamagedTables("negative block count", Word(MAP_HDR_BLOCK_COUNT, Negative), "negative block count"),
		DamagedTables("negative item area size", Word(MAP_HDR_ITEM_AREA_SIZE, Negative), "negative item area size"),
		DamagedTables("negative data area size", Word(MAP_HDR_DATA_AREA_SIZE, Negative), "negative data area size"),
		// Each of these wraps a 32-bit table size back to a small number.
		DamagedTables("item count of 2^30", Word(MAP_HDR_ITEM_COUNT, 0x40000000), PastTheEnd("item offset table")),
		DamagedTables("block count of 2^29", Word(MAP_HDR_BLOCK_COUNT, 0x20000000), PastTheEnd("block offset table")),
		DamagedTables("type count at the largest count", Word(MAP_HDR_TYPE_COUNT, 0x7FFFFFFF), PastTheEnd("item type table")),
		DamagedTables("item area larger than the file", Word(MAP_HDR_ITEM_AREA_SIZE, 100000), PastTheEnd("item area")),
		DamagedTables("type table cut short", Resize([](const CMapLayout &) { return size_t(40); }), PastTheEnd("item type table")),
		DamagedTables("item offset table cut short", Resize([](const CMapLayout &Layout) { return Layout.m_ItemOffsets + 5; }),
			PastTheEnd("item offset table")),
		DamagedTables("block offset table cut short", Resize([](const CMapLayout &Layout) { return Layout.m_BlockOffsets + 1; }),
			PastTheEnd("block offset table")),
		DamagedTables("unpacked size table cut short", Resize([](const CMapLayout &Layout) { return Layout.m_UnpackedSizes + 11; }),
			PastTheEnd("unpacked size table"))
			.V4(),
		DamagedTables("item area cut short", Resize([](const CMapLayout &Layout) { return Layout.m_DataArea - 1; }), PastTheEnd("item area")),

		// The cases that open keep their chains one call a line, which
		// clang-format would join in places.
		// clang-format off
		Opens("words that are never read hold anything",
			[](std::vector<uint8_t> &File, const CMapLayout &Layout) {
				map_put_u32(File, MAP_HDR_SIZE, 0xDEADBEEF);
				map_put_u32(File, MAP_HDR_SWAPLEN, 0xFFFFFFFF);
				// Sets the second word of each item's header. The payload sizes must come out
				// unchanged, which shows that they are taken from the offset table and not from
				// this word.
				for(size_t Pos : Layout.m_vItemPos)
					map_put_u32(File, Pos + 4, 0x80000000);
			}),
		Opens("data area cut inside block 1", Resize([](const CMapLayout &Layout) { return Layout.m_vBlockPos[1] + 3; }))
			.Outside({1, 2})
			.Reason(1, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[1], 3); })
			.Reason(2, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[2], 0); }),
		Opens("data area missing", Resize([](const CMapLayout &Layout) { return Layout.m_DataArea; }))
			.Outside({0, 1, 2})
			.Reason(0, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[0], 0); })
			.Reason(1, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[1], 0); })
			.Reason(2, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[2], 0); }),
		Opens("data area size beyond the file", [](std::vector<uint8_t> &File, const CMapLayout &) {
			// The last block ends where the data area does, so a larger area lengthens block 2
			// alone: it needs 50 bytes more than the file holds. The other blocks end at their
			// neighbour's offset and stay whole.
			map_put_u32(File, MAP_HDR_DATA_AREA_SIZE, map_get_u32(File, MAP_HDR_DATA_AREA_SIZE) + 50);
		})
			.Outside({2})
			.Reason(2, DATAFILE_ERROR_BLOCK_CUT_SHORT, [](const CMapLayout &Layout) {
				return CutShort(Layout.m_vBlockStoredSize[2] + 50, Layout.m_vBlockStoredSize[2]);
			}),
		// The file ends one byte before the last block does.
		Opens("data area cut one byte inside the last block",
			Resize([](const CMapLayout &Layout) { return Layout.m_vBlockPos[2] + Layout.m_vBlockStoredSize[2] - 1; }))
			.Outside({2})
			.Reason(2, DATAFILE_ERROR_BLOCK_CUT_SHORT,
				[](const CMapLayout &Layout) { return CutShort(Layout.m_vBlockStoredSize[2], Layout.m_vBlockStoredSize[2] - 1); }),
		Opens("negative block offset", TableWord(&CMapLayout::m_BlockOffsets, 0, Negative))
			.Outside({0})
			.Reason(0, DATAFILE_ERROR_BLOCK_MISSING, Text("missing")),
		Opens("block offset past the data area", TableWord(&CMapLayout::m_BlockOffsets, 2, 0x7FFFFFF0))
			.Outside({1, 2})
			.Reason(1, DATAFILE_ERROR_BLOCK_MISSING, Text("missing"))
			.Reason(2, DATAFILE_ERROR_BLOCK_MISSING, Text("missing")),
		// Block 1 would end one byte past the data area, on a byte the file
		// holds after it; block 2 would start there and end before it starts.
		Opens("block ending one byte past the data area, bytes after it",
			[](std::vector<uint8_t> &File, const CMapLayout &Layout) {
				map_put_u32(File, Layout.m_BlockOffsets + 8, map_get_u32(File, MAP_HDR_DATA_AREA_SIZE) + 1);
				// With these bytes the file is long enough for the moved end of block 1. The block
				// must be refused because it leaves the data area, as missing, and not as cut
				// short.
				File.insert(File.end(), 16, 0xA5);
			})
			.Outside({1, 2})
			.Reason(1, DATAFILE_ERROR_BLOCK_MISSING, Text("missing"))
			.Reason(2, DATAFILE_ERROR_BLOCK_MISSING, Text("missing")),
		Opens("block offsets decreasing", [](std::vector<uint8_t> &File, const CMapLayout &Layout) {
			// Byte 8 of the table is block 2's offset, which is also the end of block 1. One below
			// block 1's start, it gives block 1 a size of -1, while block 2 now runs from there to
			// the end of the data area and takes in bytes of its neighbours.
			map_put_u32(File, Layout.m_BlockOffsets + 8, map_get_u32(File, Layout.m_BlockOffsets + 4) - 1);
		})
			.Outside({1})
			.Unchecked({2})
			.Reason(1, DATAFILE_ERROR_BLOCK_MISSING, Text("missing")),
		Opens("negative item offset", TableWord(&CMapLayout::m_ItemOffsets, 0, Negative)).BrokenItems({0}),
		Opens("item offset far past the item area", TableWord(&CMapLayout::m_ItemOffsets, 1, 0x7FFFFFF8)).BrokenItems({0, 1}),
		Opens("last item without room for its header", TableWord(&CMapLayout::m_ItemOffsets, 2, 56)).BrokenItems({2}).ItemSize(1, 16),
		Opens("last item at the end of the item area", TableWord(&CMapLayout::m_ItemOffsets, 2, 60)).BrokenItems({2}).ItemSize(1, 20),
		Opens("item offsets out of order", TableWord(&CMapLayout::m_ItemOffsets, 1, 4)).BrokenItems({0}).ItemSize(1, 36),
		Opens("type entry with a negative start", TableWord(&CMapLayout::m_TypeTable, 1, Negative)).Types({{2, 0, 0}, {6, 2, 1}}),
		Opens("type entry with a negative count", TableWord(&CMapLayout::m_TypeTable, 2, Negative)).Types({{2, 0, 0}, {6, 2, 1}}),
		Opens("type range past the last item", TableWord(&CMapLayout::m_TypeTable, 5, 5)).Types({{2, 0, 2}, {6, 2, 1}}),
		Opens("type range of 2^31-1 items", TableWord(&CMapLayout::m_TypeTable, 2, 0x7FFFFFFF)).Types({{2, 0, 3}, {6, 2, 1}}),
		Opens("type range starting past the items", TableWord(&CMapLayout::m_TypeTable, 4, 10)).Types({{2, 0, 2}, {6, 10, 0}}),
		Opens("two entries for one type", TableWord(&CMapLayout::m_TypeTable, 3, 2)).Types({{2, 0, 2}, {6, 0, 0}}),

		Opens("unpacked size one short", TableWord(&CMapLayout::m_UnpackedSizes, 1, 63))
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, Text(NOT_INFLATING)),
		Opens("unpacked size one too many", TableWord(&CMapLayout::m_UnpackedSizes, 1, 65))
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, Text(NOT_INFLATING)),
		Opens("negative unpacked size", TableWord(&CMapLayout::m_UnpackedSizes, 1, Negative))
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, [](const CMapLayout &Layout) {
				// The arithmetic alone rules this size out, so the message names both figures; it
				// differs from the one for a stream that was tried and did not inflate.
				return "damaged (unpacked size -1 cannot come from " + std::to_string(Layout.m_vBlockStoredSize[1]) + " stored bytes)";
			}),
		Opens("unpacked size beyond any deflate ratio", TableWord(&CMapLayout::m_UnpackedSizes, 1, 0x7FFFFFFF))
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, [](const CMapLayout &Layout) {
				// 0x7FFFFFFF in decimal. The stored stream is far too short to unpack to that, and
				// refusing it by its ratio avoids asking for 2 GiB of memory first.
				return "damaged (unpacked size 2147483647 cannot come from " + std::to_string(Layout.m_vBlockStoredSize[1]) + " stored bytes)";
			}),
		Opens("zlib header damaged", [](std::vector<uint8_t> &File, const CMapLayout &Layout) { File[Layout.m_vBlockPos[1]] ^= 0xFF; })
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, Text(NOT_INFLATING)),
		Opens("zlib checksum damaged", [](std::vector<uint8_t> &File, const CMapLayout &Layout) {
			// A zlib stream ends with the Adler-32 of its unpacked data. With one bit of it
			// flipped, the data still inflates to its 64 bytes, so the checksum alone can show the
			// damage.
			File[Layout.m_vBlockPos[1] + Layout.m_vBlockStoredSize[1] - 1] ^= 0x01;
		})
			.V4()
			.Unloadable({1})
			.Reason(1, DATAFILE_ERROR_BLOCK_DAMAGED, Text(NOT_INFLATING)),
		// clang-format on
	};
}

} // namespace

TEST(DataFile, DamagedContainers)
{
	const CDamageBase Base;
	CTempFolder Folder;
	for(const CDamage &Damage : DamageTable())
	{
		for(int Version : {3, 4})
		{
			// Version 3 has no unpacked size table and its blocks are no zlib streams, so these
			// patches have nothing to act on there.
			if(Damage.m_Version4Only && Version != 4)
				continue;
			SCOPED_TRACE(Damage.m_Name + ", version " + std::to_string(Version));
			CMapLayout Layout;
			// The layout stays that of the undamaged file through the checks below: stored sizes
			// and the reasons' texts are worked out from it, not from the damaged tables.
			std::vector<uint8_t> Good = Base.Build(Version, &Layout);
			std::vector<uint8_t> File = Good;
			Damage.m_Patch(File, Layout);
			std::string GoodPath = Folder.Write("good.map", Good);
			std::string Path = Folder.Write("damaged.map", File);

			// A reader with a sound container open and a block loaded.
			CDataFileReader Reader;
			ASSERT_TRUE(Reader.Open(GoodPath.c_str(), 1));
			// Kept for comparison after a rejected Open: the same address coming back means the
			// loaded block was neither dropped nor read anew.
			void *pLoaded = Reader.GetData(1);
			ASSERT_NE(pLoaded, nullptr);

			bool Opened = Reader.Open(Path.c_str(), 1);
			ASSERT_EQ(Opened, Damage.m_Opens) << Reader.ErrorText();
			// Every row fails, or opens, for its own reason and no other.
			EXPECT_EQ(Reader.Error(), Damage.m_Error);
			EXPECT_EQ(std::string(Reader.ErrorText()), Damage.m_ErrorText);
			if(!Opened)
			{
				// Rejected: the sound container is served as before.
				EXPECT_EQ(Reader.Crc(), CrcOf(Good));
				EXPECT_EQ(Reader.NumItems(), 3);
				EXPECT_EQ(Reader.GetData(1), pLoaded);
				EXPECT_EQ(BlockOf(Reader, 1), Base.m_vBlocks[1]);
				// Block 2 had not been loaded before the failed Open, so serving it now takes a
				// read from the first file: the reader must have kept that file usable, and not
				// just the blocks in memory.
				EXPECT_EQ(BlockOf(Reader, 2), Base.m_vBlocks[2]);
				EXPECT_EQ(PayloadOf(Reader, 0), Base.m_vItems[0].m_Payload);
				continue;
			}

			// Damage that does not stop Open is no reason to adjust the checksum: it covers the
			// bytes as they are in the file.
			EXPECT_EQ(Reader.Crc(), CrcOf(File));
			for(const std::array<int, 3> &Type : Damage.m_Types)
			{
				int Start = -1, Num = -1;
				Reader.GetType(Type[0], &Start, &Num);
				EXPECT_EQ(Start, Type[1]) << "type " << Type[0];
				EXPECT_EQ(Num, Type[2]) << "type " << Type[0];
			}
			for(int i = 0; i < int(Base.m_vItems.size()); i++)
			{
				const CExpectedItem &Expected = Base.m_vItems[i];
				int Type = -1, Id = -1;
				void *pItem = Reader.GetItem(i, &Type, &Id);
				// A broken item is refused alone and its outputs are set to 0; its index stays
				// taken, so the items after it keep theirs.
				if(Damage.m_BrokenItems.count(i))
				{
					EXPECT_EQ(pItem, nullptr) << "item " << i;
					EXPECT_EQ(Reader.GetItemSize(i), 0) << "item " << i;
					EXPECT_EQ(Type, 0) << "item " << i;
					EXPECT_EQ(Id, 0) << "item " << i;
					continue;
				}
				ASSERT_NE(pItem, nullptr) << "item " << i;
				auto Size = Damage.m_ItemSizes.find(i);
				if(Size != Damage.m_ItemSizes.end())
				{
					EXPECT_EQ(Reader.GetItemSize(i), Size->second) << "item " << i;
					// The moved offsets change where this item starts or ends, so type, id and
					// payload of the base no longer apply.
					continue;
				}
				EXPECT_EQ(Type, Expected.m_Type) << "item " << i;
				EXPECT_EQ(Id, Expected.m_Id) << "item " << i;
				EXPECT_EQ(PayloadOf(Reader, i), Expected.m_Payload) << "item " << i;
			}
			for(int i = 0; i < int(Base.m_vBlocks.size()); i++)
			{
				auto Reason = Damage.m_BlockReasons.find(i);
				// Compares the reason the latest GetData left with the row's. The ASSERT leaves
				// just this lambda, which is enough to keep a row without a reason from reading
				// past the end of the map.
				auto ExpectReason = [&]() {
					ASSERT_NE(Reason, Damage.m_BlockReasons.end()) << "block " << i << " needs its reason in the table";
					EXPECT_EQ(Reader.Error(), Reason->second.m_Error) << "block " << i;
					EXPECT_EQ(std::string(Reader.ErrorText()), Reason->second.m_Text(Layout)) << "block " << i;
				};
				if(Damage.m_BlocksOutside.count(i))
				{
					// GetData comes first, so that the reason checked next is this block's and not
					// one left by the block before.
					EXPECT_EQ(Reader.GetData(i), nullptr) << "block " << i;
					ExpectReason();
					EXPECT_EQ(Reader.GetDataSize(i), 0) << "block " << i;
					EXPECT_EQ(Reader.GetDataSizeLoaded(i), 0) << "block " << i;
				}
				else if(Damage.m_BlocksUnloadable.count(i))
				{
					// The slot stays empty: asking again fails again, for the same reason.
					EXPECT_EQ(Reader.GetData(i), nullptr) << "block " << i;
					ExpectReason();
					EXPECT_EQ(Reader.GetData(i), nullptr) << "block " << i;
					ExpectReason();
					// The stored size is still reported, as the block's place in the file is
					// sound. The loaded size is left out here because it depends on the kind of
					// damage, which LoadedSizeReportsWhatGetDataHandsOut covers.
					EXPECT_EQ(Reader.GetDataSize(i), int(Layout.m_vBlockStoredSize[i])) << "block " << i;
				}
				else if(Damage.m_BlocksUnchecked.count(i))
				{
					// The copy touches as many bytes as the reader says the block has, so a size
					// larger than the buffer can show up in a sanitizer build. The result itself
					// is not compared.
					BlockOf(Reader, i);
				}
				else
				{
					EXPECT_EQ(Reader.GetDataSize(i), int(Layout.m_vBlockStoredSize[i])) << "block " << i;
					EXPECT_EQ(BlockOf(Reader, i), Base.m_vBlocks[i]) << "block " << i;
					// An intact block after a damaged one must clear the earlier reason: with
					// block 1 broken, block 2 is served and the error is back to none.
					EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NONE) << "block " << i;
					EXPECT_STREQ(Reader.ErrorText(), "") << "block " << i;
				}
			}
		}
	}
}

TEST(DataFile, LoadedSizeReportsWhatGetDataHandsOut)
{
	const CDamageBase Base;
	CTempFolder Folder;
	CMapLayout Layout;
	std::vector<uint8_t> File = Base.Build(4, &Layout);
	// Block 1 claims more than its stream could ever inflate to; block 2 one
	// byte too many, which only inflating shows.
	map_put_u32(File, Layout.m_UnpackedSizes + 4, 0x7FFFFFFF);
	// Block 2 has 100 bytes. A claim of 101 is believable for its stored size, so only inflating
	// it can prove it wrong.
	map_put_u32(File, Layout.m_UnpackedSizes + 8, 101);
	std::string Path = Folder.Write("sizes.map", File);
	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open(Path.c_str(), 1));
	EXPECT_EQ(Reader.GetDataSizeLoaded(0), 6);
	EXPECT_EQ(Reader.GetDataSize(0), int(Layout.m_vBlockStoredSize[0]));
	// The size recorded for block 1 cannot come from its stored bytes, so the reader answers 0
	// instead of a figure a caller might allocate for.
	EXPECT_EQ(Reader.GetDataSizeLoaded(1), 0);
	// Asked before the block is loaded, this repeats the recorded size; GetData then fails. A size
	// above 0 is therefore no promise that the block loads, and callers still have to check the
	// pointer.
	EXPECT_EQ(Reader.GetDataSizeLoaded(2), 101);
	EXPECT_EQ(Reader.GetData(2), nullptr);
}

TEST(DataFile, BlockCutShortAfterOpenSaysHowMuchIsThere)
{
	for(int Version : {3, 4})
	{
		SCOPED_TRACE("version " + std::to_string(Version));
		// Block 0 puts block 1 well beyond what a file stream buffers while the
		// tables are read.
		CMapWriter Writer;
		Writer.m_Version = Version;
		Writer.m_CompressionLevel = 0;
		std::vector<uint8_t> Filler = Pattern(256 << 10, 5);
		Writer.AddData(Filler.data(), Filler.size());
		std::vector<uint8_t> Block = Pattern(200, 1);
		Writer.AddData(Block.data(), Block.size());
		CMapLayout Layout;
		std::vector<uint8_t> File = Writer.Build(&Layout);
		CTempFolder Folder;
		std::string Path = Folder.Write("shrinking.map", File);
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Path.c_str(), 1));

		// The file loses its end after Open measured it.
		File.resize(Layout.m_vBlockPos[1] + 3);
		Folder.Write("shrinking.map", File);
		EXPECT_EQ(Reader.GetData(1), nullptr);
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_BLOCK_CUT_SHORT);
		EXPECT_EQ(std::string(Reader.ErrorText()), CutShort(Layout.m_vBlockStoredSize[1], 3));
		// The shortage concerns block 1 alone: block 0 lies before the cut and is read in full
		// from the same open file, which also clears the error.
		EXPECT_EQ(BlockOf(Reader, 0), Filler);
		EXPECT_EQ(Reader.Error(), DATAFILE_ERROR_NONE);
	}
}
