// The base layer: allocation, the exact-name rule of io_open, file streams and
// string comparison.
#include <base/system.h>
#include <platform/platform.h>

#include <gtest/gtest.h>

#include "temp_folder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(Memory, ZeroBytesGiveARealBlock)
{
	void *pBlock = mem_alloc_debug(__FILE__, __LINE__, 0);
	EXPECT_NE(pBlock, nullptr);
	mem_free(pBlock);
}

TEST(Memory, NegativeSizeGivesNull)
{
	EXPECT_EQ(mem_alloc_debug(__FILE__, __LINE__, -1), nullptr);
	EXPECT_EQ(mem_alloc_debug(__FILE__, __LINE__, -2147483647 - 1), nullptr);
}

TEST(Memory, ZeroClearsExactlyTheGivenBytes)
{
	unsigned char *pBlock = static_cast<unsigned char *>(mem_alloc(8));
	ASSERT_NE(pBlock, nullptr);
	memset(pBlock, 0xAA, 8);
	mem_zero(pBlock, 5);
	const unsigned char aExpected[8] = {0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA};
	EXPECT_EQ(memcmp(pBlock, aExpected, 8), 0);
	mem_free(pBlock);
}

TEST(Strings, CompareIsByteWiseAndUnsigned)
{
	struct CCase
	{
		const char *m_pA;
		const char *m_pB;
		int m_Sign;
	};
	const CCase aCases[] = {
		{"grass.map", "grass.map", 0},
		{"", "", 0},
		{"Grass.map", "grass.map", -1}, // differ only in letter case
		{"grass.map", "GRASS.MAP", 1},
		{"ab", "abc", -1},
		{"abc", "ab", 1},
		{"\x80", "a", 1}, // bytes compare as unsigned values
		{"a", "\xff", -1},
	};
	for(const CCase &Case : aCases)
	{
		int Result = str_comp(Case.m_pA, Case.m_pB);
		int Sign = (Result > 0) - (Result < 0);
		EXPECT_EQ(Sign, Case.m_Sign) << '"' << Case.m_pA << "\" vs \"" << Case.m_pB << '"';
	}
	EXPECT_EQ(str_length(""), 0);
	EXPECT_EQ(str_length("grass\xe9"), 6);
}

TEST(NameMatch, PathMustEndWithTheStoredNameExactly)
{
	const std::string Sep(1, PLAT_SEPARATOR);
	auto Join = [&Sep](std::initializer_list<const char *> Parts) {
		std::string Path;
		for(const char *pPart : Parts)
		{
			if(!Path.empty())
				Path += Sep;
			Path += pPart;
		}
		return Path;
	};
	struct CCase
	{
		std::string m_Path;
		const char *m_pStored;
		bool m_Matches;
	};
	const CCase aCases[] = {
		{"grass.map", "grass.map", true},
		{Join({"maps", "grass.map"}), "grass.map", true},
		{Join({"MAPS", "Downloaded", "grass.map"}), "grass.map", true}, // only the last component counts
		{Join({"maps", "Grass.map"}), "grass.map", false},
		{Join({"maps", "grass.MAP"}), "grass.map", false},
		{"rass.map", "grass.map", false}, // stored name longer than the path
		{Join({"maps", "grass.map"}) + Sep, "grass.map", false}, // trailing separator
		{"", "grass.map", false},
		{"grass.map", "", false},
	};
	for(const CCase &Case : aCases)
		EXPECT_EQ(io_name_matches(Case.m_Path.c_str(), Case.m_pStored), Case.m_Matches) << Case.m_Path << " / " << Case.m_pStored;
}

TEST(NameMatch, LongerStoredNameReadsNothingBeforeThePath)
{
	// The path sits at the very start of its own heap block, so a read before
	// it is an overflow the address sanitizer reports.
	const char *pText = "b.map";
	std::unique_ptr<char[]> pPath(new char[strlen(pText) + 1]);
	memcpy(pPath.get(), pText, strlen(pText) + 1);
	EXPECT_FALSE(io_name_matches(pPath.get(), "verylongname.map"));
	EXPECT_FALSE(io_name_matches(pPath.get(), "ab.map"));
}

TEST(FileOpen, ReadModeOpensOnlyTheExactName)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");
	Folder.Write("a*.map", "star");
	Folder.Write("ab.map", "ab");
	fs::create_directory(Folder.Path("sub"));
	std::error_code Error;
	fs::create_symlink(Folder.Path("grass.map"), Folder.Path("link.map"), Error);
	ASSERT_FALSE(Error) << Error.message();
	// Only files are maps: a pipe or a device would keep the checksum pass
	// reading for ever.
	ASSERT_EQ(mkfifo(Folder.Path("pipe.map").c_str(), 0600), 0);

	struct CCase
	{
		std::string m_Path;
		const char *m_pContent; // null: must not open
	};
	const CCase aCases[] = {
		{Folder.Path("grass.map"), "grass"},
		{Folder.Path("Grass.map"), nullptr},
		{Folder.Path("GRASS.MAP"), nullptr},
		{Folder.Path("grass.map") + PLAT_SEPARATOR, nullptr},
		{Folder.Path("sub") + PLAT_SEPARATOR, nullptr},
		{Folder.Path("missing.map"), nullptr},
		{Folder.Path("missing") + "/grass.map", nullptr},
		{Folder.Path("a*.map"), "star"}, // an ordinary character of a name
		{Folder.Path("a?.map"), nullptr}, // not a pattern for ab.map
		{Folder.Path("*.map"), nullptr},
		{Folder.Path("link.map"), "grass"},
		{Folder.Path("sub"), nullptr},
		{Folder.Path("pipe.map"), nullptr},
		{"/dev/zero", nullptr},
		{"", nullptr},
	};
	for(const CCase &Case : aCases)
	{
		io_handle File = io_open(Case.m_Path.c_str(), IO_MODE_READ);
		if(!Case.m_pContent)
		{
			EXPECT_EQ(File, nullptr) << Case.m_Path;
			if(File)
				io_close(File);
			continue;
		}
		ASSERT_NE(File, nullptr) << Case.m_Path;
		char aBuffer[16] = {0};
		EXPECT_EQ(io_read(File, aBuffer, sizeof(aBuffer) - 1), int(strlen(Case.m_pContent))) << Case.m_Path;
		EXPECT_STREQ(aBuffer, Case.m_pContent) << Case.m_Path;
		EXPECT_EQ(io_close(File), 1);
	}
	EXPECT_EQ(io_open(nullptr, IO_MODE_READ), nullptr);
}

TEST(FileOpen, OtherModesTouchNothing)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");
	for(int Mode : {0, 3, -1})
	{
		EXPECT_EQ(io_open(Folder.Path("grass.map").c_str(), Mode), nullptr) << Mode;
		EXPECT_EQ(io_open(Folder.Path("new.map").c_str(), Mode), nullptr) << Mode;
	}
	EXPECT_EQ(Folder.Read("grass.map"), "grass");
	EXPECT_FALSE(Folder.Exists("new.map"));
}

TEST(FileOpen, WriteModeCreatesOrEmptiesWithoutNameCheck)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");

	io_handle File = io_open(Folder.Path("grass.map").c_str(), IO_MODE_WRITE);
	ASSERT_NE(File, nullptr);
	EXPECT_EQ(io_close(File), 1);
	EXPECT_TRUE(Folder.Exists("grass.map"));
	EXPECT_EQ(Folder.Read("grass.map"), "");

	File = io_open(Folder.Path("New.map").c_str(), IO_MODE_WRITE);
	ASSERT_NE(File, nullptr);
	EXPECT_EQ(io_close(File), 1);
	EXPECT_TRUE(Folder.Exists("New.map"));

	EXPECT_EQ(io_open(Folder.Path("missing/new.map").c_str(), IO_MODE_WRITE), nullptr);
}

TEST(FileStream, ReadCountsAndSeeking)
{
	CTempFolder Folder;
	Folder.Write("data.bin", "0123456789ABCD");
	io_handle File = io_open(Folder.Path("data.bin").c_str(), IO_MODE_READ);
	ASSERT_NE(File, nullptr);

	char aBuffer[16];
	EXPECT_EQ(io_read(File, aBuffer, 0), 0);
	EXPECT_EQ(io_read(File, aBuffer, 10), 10);
	EXPECT_EQ(std::string(aBuffer, 10), "0123456789");
	// 10 wanted, 4 left.
	EXPECT_EQ(io_read(File, aBuffer, 10), 4);
	EXPECT_EQ(std::string(aBuffer, 4), "ABCD");
	EXPECT_EQ(io_read(File, aBuffer, 10), 0);

	EXPECT_EQ(io_seek(File, 0, IO_SEEK_START), 0);
	EXPECT_EQ(io_read(File, aBuffer, 1), 1);
	EXPECT_EQ(aBuffer[0], '0');

	EXPECT_EQ(io_seek(File, 2, IO_SEEK_CURRENT), 0);
	EXPECT_EQ(io_read(File, aBuffer, 1), 1);
	EXPECT_EQ(aBuffer[0], '3');

	EXPECT_EQ(io_seek(File, -2, IO_SEEK_END), 0);
	EXPECT_EQ(io_read(File, aBuffer, 10), 2);
	EXPECT_EQ(std::string(aBuffer, 2), "CD");

	EXPECT_NE(io_seek(File, 0, 3), 0);
	EXPECT_NE(io_seek(File, -1, IO_SEEK_START), 0);
	EXPECT_EQ(io_close(File), 1);
}
