// End-to-end tests of the run's encoded pictures: maps that share pictures
// give the files and the console text of separate runs, pictures whose key
// is the same but whose pixels differ are each written right, and runs on
// many threads over maps that all hold one picture end.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace
{

// A picture and the level its map stores it at.
struct CStoredPicture
{
	CPicture m_Picture;
	int m_Level = 6;
};

struct CCollectionMap
{
	std::string m_File;
	int m_Version = 4;
	std::vector<CStoredPicture> m_vPictures;
};

// The map with each picture's block at its own level.
bool SaveCollectionMap(const std::string &Path, const CCollectionMap &Map)
{
	CMapWriter Writer;
	Writer.m_Version = Map.m_Version;
	for(const CStoredPicture &Stored : Map.m_vPictures)
	{
		const CPicture &Pic = Stored.m_Picture;
		Writer.AddEmbeddedImageAtLevel(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba, Stored.m_Level);
	}
	return Writer.Save(Path);
}

std::vector<CConsoleImage> ConsoleImages(const CCollectionMap &Map)
{
	std::vector<CConsoleImage> vImages;
	for(const CStoredPicture &Stored : Map.m_vPictures)
		vImages.push_back(CConsoleImage{Stored.m_Picture.m_Name});
	return vImages;
}

std::string Stem(const std::string &File)
{
	return File.substr(0, File.rfind('.'));
}

// Every file below Extracted with its bytes.
std::map<std::string, std::string> ExtractedFiles(const CSandbox &Box)
{
	std::map<std::string, std::string> Files;
	for(const std::string &Entry : test_list_tree(Box.Extracted()))
	{
		if(Entry.back() != '/')
			Files[Entry] = test_read_file(Box.Extracted(Entry));
	}
	return Files;
}

// Pixels with the same Adler-32 as `vPixels`: one byte raised by one, the
// next lowered by two and the one after raised by one leave both of its sums
// as they were. The bytes chosen are below 254 and above 1, so that none wraps.
std::vector<uint8_t> SameSumOtherPixels(std::vector<uint8_t> vPixels, size_t At)
{
	for(; At + 2 < vPixels.size(); At++)
	{
		if(vPixels[At] < 254 && vPixels[At + 1] > 1 && vPixels[At + 2] < 254)
			break;
	}
	vPixels[At] += 1;
	vPixels[At + 1] -= 2;
	vPixels[At + 2] += 1;
	return vPixels;
}

} // namespace

// Maps that share pictures, as a collection of downloaded maps does: the
// same picture stored alike under its own name and under another, stored at
// another level (other bytes, the same pixels), stored as it is in a
// version-3 map, and pictures of each map's own. One run over all of them
// writes the files that a run of each map alone writes, byte for byte, and
// prints what those runs print, in order.
TEST(E2eCache, SharedPicturesGiveTheFilesOfSeparateRuns)
{
	const CPicture Sheet = e2e_picture("sheet", 300, 200, 1);
	const CPicture Tiles = e2e_picture("tiles", 64, 64, 2);
	auto Renamed = [](const CPicture &Pic, const std::string &Name) { return CPicture{Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba}; };
	const std::vector<CCollectionMap> vMaps = {
		{"castle.map", 4, {{Sheet}, {Tiles}, {e2e_picture("castle_own", 120, 90, 3)}}},
		{"desert.map", 4, {{Renamed(Sheet, "desert_sheet")}, {Tiles}, {Sheet}}},
		{"forest.map", 4, {{Sheet, 1}, {Renamed(Tiles, "leaves"), 9}, {e2e_picture("forest_own", 33, 17, 4)}}},
		{"old.map", 3, {{Renamed(Sheet, "old_sheet")}, {Tiles}}},
		{"again.map", 4, {{Sheet, 1}, {Renamed(Sheet, "sheet_at_six"), 6}}},
	};

	CSandbox Together;
	std::vector<std::string> vArgs;
	std::string ExpectedOut = CONSOLE_BANNER;
	std::map<std::string, std::string> SeparateFiles;
	for(const CCollectionMap &Map : vMaps)
	{
		SCOPED_TRACE(Map.m_File);
		ASSERT_TRUE(SaveCollectionMap(Together.Map(Map.m_File), Map));
		vArgs.push_back(Map.m_File);
		ExpectedOut += console_map_block(Map.m_File, Stem(Map.m_File), ConsoleImages(Map));

		CSandbox Alone;
		ASSERT_TRUE(SaveCollectionMap(Alone.Map(Map.m_File), Map));
		CProcessResult Separate = Alone.Run({Map.m_File});
		EXPECT_EQ(Separate.m_Out, std::string(CONSOLE_BANNER) + console_map_block(Map.m_File, Stem(Map.m_File), ConsoleImages(Map)));
		EXPECT_EQ(Separate.m_ExitStatus, 0);
		for(const auto &File : ExtractedFiles(Alone))
			SeparateFiles[File.first] = File.second;
	}

	CProcessResult Result = Together.Run(vArgs);
	EXPECT_EQ(Result.m_Out, ExpectedOut);
	EXPECT_EQ(Result.m_Err, console_pictures_line(Together.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_TRUE(ExtractedFiles(Together) == SeparateFiles) << "the files of separate runs";
	for(const CCollectionMap &Map : vMaps)
	{
		for(const CStoredPicture &Stored : Map.m_vPictures)
			e2e_expect_picture(Together.Extracted(Stem(Map.m_File) + "/" + Stored.m_Picture.m_Name + ".png"), Stored.m_Picture);
	}
}

// Pictures found by the same key that are not the same picture: of one size
// and one Adler-32 of their pixels but pixels that differ in three bytes (in
// the first row, and in the last, so that their stored blocks share all but
// their end, or their start), next to each other in one map, across maps, and
// stored at other levels. Each file holds its own picture.
TEST(E2eCache, PicturesOfOneKeyAreEachWrittenRight)
{
	const CPicture First = e2e_picture("first", 80, 60, 9);
	const std::vector<uint8_t> vLateChange = SameSumOtherPixels(First.m_Rgba, First.m_Rgba.size() - 40);
	const std::vector<uint8_t> vEarlyChange = SameSumOtherPixels(First.m_Rgba, 8);
	ASSERT_NE(vLateChange, First.m_Rgba);
	ASSERT_NE(vEarlyChange, First.m_Rgba);
	ASSERT_EQ(adler32(1, vLateChange.data(), uInt(vLateChange.size())), adler32(1, First.m_Rgba.data(), uInt(First.m_Rgba.size())));
	ASSERT_EQ(adler32(1, vEarlyChange.data(), uInt(vEarlyChange.size())), adler32(1, First.m_Rgba.data(), uInt(First.m_Rgba.size())));
	const CPicture Late = {"late", First.m_Width, First.m_Height, vLateChange};
	const CPicture Early = {"early", First.m_Width, First.m_Height, vEarlyChange};

	const std::vector<CCollectionMap> vMaps = {
		{"one.map", 4, {{First}, {Late}, {Early}, {CPicture{"first_again", First.m_Width, First.m_Height, First.m_Rgba}}}},
		{"two.map", 4, {{Early, 1}, {Late, 9}, {First, 1}}},
		{"three.map", 3, {{Late}, {First}, {Early}}},
	};
	CSandbox Box;
	std::vector<std::string> vArgs;
	std::string ExpectedOut = CONSOLE_BANNER;
	for(const CCollectionMap &Map : vMaps)
	{
		ASSERT_TRUE(SaveCollectionMap(Box.Map(Map.m_File), Map));
		vArgs.push_back(Map.m_File);
		ExpectedOut += console_map_block(Map.m_File, Stem(Map.m_File), ConsoleImages(Map));
	}

	CProcessResult Result = Box.Run(vArgs);
	EXPECT_EQ(Result.m_Out, ExpectedOut);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(const CCollectionMap &Map : vMaps)
	{
		for(const CStoredPicture &Stored : Map.m_vPictures)
			e2e_expect_picture(Box.Extracted(Stem(Map.m_File) + "/" + Stored.m_Picture.m_Name + ".png"), Stored.m_Picture);
	}
}

// A copy is written from the picture the run made, not from an earlier copy's
// file: the first map's copy could not be written at all (its folder, and the
// fallback folder, are blocked by files), and the next map's copy, under
// another name and into another folder, is written all the same.
TEST(E2eCache, CopyWrittenWhereTheFirstCopysFileNeverCame)
{
	const CPicture Sheet = e2e_picture("sheet", 200, 150, 21);
	CSandbox Box;
	ASSERT_TRUE(SaveCollectionMap(Box.Map("castle.map"), {"castle.map", 4, {{Sheet}}}));
	ASSERT_TRUE(SaveCollectionMap(Box.Map("desert.map"), {"desert.map", 4, {{CPicture{"desert_sheet", Sheet.m_Width, Sheet.m_Height, Sheet.m_Rgba}}}}));
	ASSERT_TRUE(test_make_folders(Box.Extracted()));
	ASSERT_TRUE(test_write_file(Box.Extracted("castle"), std::string("a file, not a folder")));
	ASSERT_TRUE(test_write_file(Box.Extracted("PVRescueIMG"), std::string("a file, not a folder")));

	CProcessResult Result = Box.Run({"castle.map", "desert.map"});

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_map_block("castle.map", "castle", {CConsoleImage{"sheet", false, false}}) +
			console_map_block("desert.map", "desert", {CConsoleImage{"desert_sheet"}}));
	EXPECT_EQ(Result.m_ExitStatus, 1) << "the first copy failed";
	e2e_expect_picture(Box.Extracted("desert/desert_sheet.png"), CPicture{"desert_sheet", Sheet.m_Width, Sheet.m_Height, Sheet.m_Rgba});
	EXPECT_EQ(test_read_file(Box.Extracted("castle")), "a file, not a folder");
}

// Many maps that all hold one picture, each with one of its own: whatever the
// thread count (the suite runs it on one and on sixteen), the run ends with
// every picture written, the shared one under each map's own name.
TEST(E2eCache, ManyMapsOfOnePictureOnEveryThread)
{
	const CPicture Shared = e2e_picture("shared", 512, 384, 31);
	CSandbox Box;
	std::vector<std::string> vArgs;
	std::string ExpectedOut = CONSOLE_BANNER;
	const int MAPS = 40;
	for(int i = 0; i < MAPS; i++)
	{
		const std::string File = "m" + std::to_string(i) + ".map";
		CCollectionMap Map = {File, 4, {{CPicture{"shared" + std::to_string(i % 3), Shared.m_Width, Shared.m_Height, Shared.m_Rgba}}, {e2e_picture("own", 6, 5, 100 + unsigned(i))}}};
		ASSERT_TRUE(SaveCollectionMap(Box.Map(File), Map));
		vArgs.push_back(File);
		ExpectedOut += console_map_block(File, Stem(File), ConsoleImages(Map));
	}

	CProcessResult Result = Box.Run(vArgs);

	EXPECT_EQ(Result.m_Out, ExpectedOut);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	const std::string Reference = test_read_file(Box.Extracted("m0/shared0.png"));
	for(int i = 0; i < MAPS; i++)
	{
		const std::string Path = Box.Extracted("m" + std::to_string(i) + "/shared" + std::to_string(i % 3) + ".png");
		EXPECT_EQ(test_read_file(Path), Reference) << Path;
	}
	e2e_expect_picture(Box.Extracted("m0/shared0.png"), Shared);
}

// Under an address-space limit, on sixteen threads, maps that share large
// pictures: every picture is written, the copies from the run's pictures,
// which give way to the images that need the memory.
TEST(E2eCache, SharedLargePicturesUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#elif !defined(NDEBUG)
	GTEST_SKIP() << "a debug build's memory use is not the release build's";
#else
	const char *pSuiteThreads = getenv("PICTORAKE_THREADS");
	if(pSuiteThreads && std::string(pSuiteThreads) == "1")
		GTEST_SKIP() << "sets its own thread count: runs once, in the suite's pass on sixteen";
	const unsigned SIDE = 2048;
	auto Noise = [SIDE](int i) { return CPicture{"noise" + std::to_string(i), SIDE, SIDE, test_noise_bytes(size_t(SIDE) * SIDE * 4, 8000 + unsigned(i))}; };
	CSandbox Box;
	const int MAPS = 5;
	std::vector<std::string> vArgs;
	std::string ExpectedOut = CONSOLE_BANNER;
	// Made by a child, so that the runner never holds the pictures at once.
	pid_t Maker = fork();
	ASSERT_GE(Maker, 0);
	if(Maker == 0)
	{
		for(int m = 0; m < MAPS; m++)
		{
			CMapWriter Writer;
			Writer.m_CompressionLevel = 1;
			for(int i = 0; i < 3; i++)
				Writer.AddEmbeddedImage("noise" + std::to_string(i), SIDE, SIDE, Noise(i).m_Rgba);
			Writer.AddEmbeddedImage("own", 64, 64, test_noise_bytes(64 * 64 * 4, 9000 + unsigned(m)));
			if(!Writer.Save(Box.Map("m" + std::to_string(m) + ".map")))
				_exit(1);
		}
		_exit(0);
	}
	int MakerStatus = 0;
	ASSERT_EQ(waitpid(Maker, &MakerStatus, 0), Maker);
	ASSERT_TRUE(WIFEXITED(MakerStatus) && WEXITSTATUS(MakerStatus) == 0);
	for(int m = 0; m < MAPS; m++)
	{
		const std::string File = "m" + std::to_string(m) + ".map";
		vArgs.push_back(File);
		ExpectedOut += console_map_block(File, Stem(File), {CConsoleImage{"noise0"}, CConsoleImage{"noise1"}, CConsoleImage{"noise2"}, CConsoleImage{"own"}});
	}

	CRunOptions Options;
	Options.m_ExtraEnv.push_back("PICTORAKE_THREADS=16");
	Options.m_AddressSpaceLimit = 192ll << 20;
	CProcessResult Result = Box.Run(vArgs, Options);

	EXPECT_EQ(Result.m_Out, ExpectedOut);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(int i = 0; i < 3; i++)
	{
		const CPicture Pic = Noise(i);
		e2e_expect_picture(Box.Extracted("m0/" + Pic.m_Name + ".png"), Pic);
		const std::string First = test_read_file(Box.Extracted("m0/" + Pic.m_Name + ".png"));
		for(int m = 1; m < MAPS; m++)
			EXPECT_EQ(test_read_file(Box.Extracted("m" + std::to_string(m) + "/" + Pic.m_Name + ".png")), First) << "map " << m;
	}
#endif
}
