// End-to-end tests of the export's worker threads: the same console and the
// same files whatever the thread count, output folders that vanish under a
// run, and memory held per image rather than per map.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Pixels that deflate well, for maps of large pictures that stay small.
std::vector<uint8_t> SmoothPixels(unsigned Width, unsigned Height, unsigned Seed)
{
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	for(size_t i = 0; i < vPixels.size(); i++)
	{
		size_t Pixel = i / 4;
		vPixels[i] = uint8_t((Pixel % Width) ^ (Pixel / Width) ^ (i % 4 * 64) ^ Seed);
	}
	return vPixels;
}

struct CTreeRun
{
	CProcessResult m_Result;
	std::vector<std::string> m_Tree;
	std::vector<std::string> m_Files; // contents, in the tree's order
};

CTreeRun RunWithThreads(const std::vector<std::pair<std::string, CMapWriter>> &vMaps, const std::string &Threads)
{
	CSandbox Box;
	std::vector<std::string> vArgs;
	for(const auto &Map : vMaps)
	{
		EXPECT_TRUE(Map.second.Save(Box.Map(Map.first)));
		vArgs.push_back(Map.first);
	}
	CRunOptions Options;
	Options.m_ExtraEnv.push_back("PICTORAKE_THREADS=" + Threads);
	CTreeRun Run;
	Run.m_Result = Box.Run(vArgs, Options);
	// The last line names the sandbox's own folder; what comes before it is
	// what the runs compare.
	const std::string FolderLine = console_pictures_line(Box.Extracted());
	std::string &Err = Run.m_Result.m_Err;
	EXPECT_GE(Err.size(), FolderLine.size());
	if(Err.size() >= FolderLine.size() && Err.compare(Err.size() - FolderLine.size(), FolderLine.size(), FolderLine) == 0)
		Err.erase(Err.size() - FolderLine.size());
	else
		ADD_FAILURE() << "no line names the folder: " << Err;
	Run.m_Tree = test_list_tree(Box.Extracted());
	for(const std::string &Entry : Run.m_Tree)
		Run.m_Files.push_back(Entry.back() == '/' ? std::string() : test_read_file(Box.Extracted(Entry)));
	return Run;
}

} // namespace

// A map of 64 small pictures (two of one name, some failing) and one of a few
// large ones give the same console text and byte-identical trees on 1 and on
// 16 threads, and those are what the pictures must give.
TEST(E2ePipeline, SameOutputWhateverTheThreadCount)
{
	std::vector<std::pair<std::string, CMapWriter>> vMaps(2);
	vMaps[0].first = "small.map";
	vMaps[1].first = "large.map";
	std::vector<CPicture> vSmall;
	for(unsigned i = 0; i < 64; i++)
	{
		std::string Name = i == 40 ? "tile7" : "tile" + std::to_string(i);
		vSmall.push_back(e2e_picture(Name, 8 + i % 5, 4 + i % 7, 100 + i));
		const CPicture &Pic = vSmall.back();
		std::vector<uint8_t> Rgba = Pic.m_Rgba;
		if(i % 16 == 5)
			Rgba.pop_back(); // one byte short: fails
		vMaps[0].second.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Rgba);
	}
	std::vector<CPicture> vLarge;
	for(unsigned i = 0; i < 4; i++)
	{
		vLarge.push_back(CPicture{"large" + std::to_string(i), 1024, 512 + 128 * i, SmoothPixels(1024, 512 + 128 * i, i)});
		vMaps[1].second.AddEmbeddedImage(vLarge.back().m_Name, vLarge.back().m_Width, vLarge.back().m_Height, vLarge.back().m_Rgba);
	}

	CTreeRun One = RunWithThreads(vMaps, "1");
	CTreeRun Many = RunWithThreads(vMaps, "16");

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("small.map") + console_founded(64);
	for(unsigned i = 0; i < 64; i++)
		Expected += console_embedded_line(vSmall[i].m_Name, i % 16 != 5);
	Expected += console_error_text(4, "small") + console_announcement("large.map") + console_founded(4);
	for(const CPicture &Pic : vLarge)
		Expected += console_embedded_line(Pic.m_Name, true);
	EXPECT_EQ(One.m_Result.m_Out, Expected);
	EXPECT_EQ(Many.m_Result.m_Out, Expected);
	EXPECT_EQ(Many.m_Result.m_Err, One.m_Result.m_Err);
	EXPECT_EQ(Many.m_Tree, One.m_Tree);
	EXPECT_TRUE(Many.m_Files == One.m_Files) << "the files differ";
	// 64 pictures less 4 failures less one name written twice, 4 large ones,
	// two folders.
	EXPECT_EQ(One.m_Tree.size(), 59u + 4u + 2u);

	CSandbox Box;
	ASSERT_TRUE(vMaps[0].second.Save(Box.Map("small.map")));
	CRunOptions Options;
	Options.m_ExtraEnv.push_back("PICTORAKE_THREADS=16");
	Box.Run({"small.map"}, Options);
	for(unsigned i = 0; i < 64; i++)
	{
		if(i % 16 != 5 && i != 7)
			e2e_expect_picture(Box.Extracted("small/" + vSmall[i].m_Name + ".png"), vSmall[i]);
	}
	// Two images named tile7: the file holds the later one.
	e2e_expect_picture(Box.Extracted("small/tile7.png"), vSmall[40]);
}

// Runs B of another map of the same name that yields nothing remove the
// output folder whenever they find it empty, four at a time and over and
// over, while run A writes into it. A makes the folder again as often as it
// vanishes, and every image of A is "COMPLETED!" and there, whole, at the end;
// A runs several times, so the race is met many times.
TEST(E2ePipeline, OutputFolderThatVanishesIsMadeAgain)
{
	CSandbox Box;
	std::vector<CPicture> vPictures;
	CMapWriter Full;
	// The folder can go only while it is empty: a first picture that takes a
	// while to encode leaves B the time to remove it.
	vPictures.push_back(e2e_picture("first", 1024, 1024, 299));
	Full.AddEmbeddedImage(vPictures.back().m_Name, 1024, 1024, vPictures.back().m_Rgba);
	for(unsigned i = 0; i < 100; i++)
	{
		vPictures.push_back(e2e_picture("p" + std::to_string(i), 24, 24, 300 + i));
		Full.AddEmbeddedImage(vPictures.back().m_Name, 24, 24, vPictures.back().m_Rgba);
	}
	ASSERT_TRUE(Full.Save(Box.Map("conc.map")));
	ASSERT_TRUE(test_make_folders(Box.Map("other")));
	CMapWriter Empty;
	Empty.AddExternalImage("sky");
	ASSERT_TRUE(Empty.Save(Box.Map("other/conc.map")));

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("conc.map") + console_founded(int(vPictures.size()));
	for(const CPicture &Pic : vPictures)
		Expected += console_embedded_line(Pic.m_Name, true);
	for(int Round = 0; Round < 4; Round++)
	{
		SCOPED_TRACE(Round);
		test_remove_tree(Box.Extracted("conc"));
		std::atomic<bool> Done(false);
		std::atomic<int> FailedRunsOfB(0);
		std::vector<std::thread> vRemovers;
		for(int i = 0; i < 4; i++)
		{
			vRemovers.emplace_back([&] {
				for(int Runs = 0; !Done || Runs < 2; Runs++)
				{
					if(Box.Run({"other/conc.map"}).m_ExitStatus != 0)
						FailedRunsOfB++;
				}
			});
		}
		// And what those runs do to the folder, ten thousand times a second,
		// so that one image meets the folder gone again and again.
		vRemovers.emplace_back([&] {
			const std::string Folder = Box.Extracted("conc");
			while(!Done)
			{
				rmdir(Folder.c_str());
				usleep(100);
			}
		});
		CProcessResult ResultA = Box.Run({"conc.map"});
		Done = true;
		for(std::thread &Remover : vRemovers)
			Remover.join();

		EXPECT_EQ(FailedRunsOfB, 0);
		EXPECT_EQ(ResultA.m_Out, Expected);
		EXPECT_EQ(ResultA.m_Err, console_pictures_line(Box.Extracted("conc")));
		for(const CPicture &Pic : vPictures)
			e2e_expect_picture(Box.Extracted("conc/" + Pic.m_Name + ".png"), Pic);
	}
}

// Extracted itself removed while a run goes on, once the map's folder is made
// and before any picture is written: every picture makes both folders again
// and is written. The run is held at its first line on standard error, the
// reason of a picture cut short ahead of the others, until the folders are
// gone.
TEST(E2ePipeline, ExtractedThatVanishesIsMadeAgain)
{
	CSandbox Box;
	CMapWriter Writer;
	std::vector<uint8_t> Short(15);
	Writer.AddEmbeddedImage("short", 2, 2, Short);
	std::vector<CPicture> vPictures;
	for(unsigned i = 0; i < 3; i++)
	{
		vPictures.push_back(e2e_picture("p" + std::to_string(i), 5 + i, 4, 70 + i));
		Writer.AddEmbeddedImage(vPictures.back().m_Name, vPictures.back().m_Width, vPictures.back().m_Height, vPictures.back().m_Rgba);
	}
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));

	CRunOptions Options;
	Options.m_ErrPipeFull = true;
	CStartedProcess Run = Box.Start({"castle.map"}, Options);
	ASSERT_GT(Run.m_Pid, 0);
	const std::string Folder = Box.Extracted("castle");
	// A safety bound only: the folder is made at once, and the run cannot
	// end before its standard error is read.
	for(int Waited = 0; !test_exists(Folder) && !test_process_ended(Run) && Waited < 30000; Waited++)
		usleep(1000);
	ASSERT_TRUE(test_exists(Folder));
	ASSERT_EQ(rmdir(Folder.c_str()), 0);
	ASSERT_EQ(rmdir(Box.Extracted().c_str()), 0);
	CProcessResult Result = test_wait_process(Run);

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(4) + console_embedded_line("short", false);
	for(const CPicture &Pic : vPictures)
		Expected += console_embedded_line(Pic.m_Name, true);
	EXPECT_EQ(Result.m_Out, Expected + console_error_text(1, "castle"));
	EXPECT_EQ(Result.m_Err,
		"pictorake: castle.map: short.png: pixel data cut short (needs 16 bytes, holds 15)\n" + console_error_line(1, "castle") +
			console_pictures_line(Folder));
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/p0.png", "castle/p1.png", "castle/p2.png"}));
	for(const CPicture &Pic : vPictures)
		e2e_expect_picture(Folder + "/" + Pic.m_Name + ".png", Pic);
}

namespace
{

// The memory the README promises the images in flight stay within.
constexpr size_t IN_FLIGHT_BUDGET = size_t(256) << 20;

// A map of square pictures of noise, which no compression shrinks: picture i
// is "noise<i>", of side m_vSides[i], its bytes from seed 7000 + i, or all
// from seed 7000 when the pictures are copies of one.
struct CNoiseMap
{
	const char *m_pName; // the file is <name>.map
	std::vector<unsigned> m_vSides;
	bool m_Copies = false;
};

CPicture NoisePicture(const CNoiseMap &Map, size_t i)
{
	const unsigned Side = Map.m_vSides[i];
	const unsigned Seed = 7000 + (Map.m_Copies ? 0 : unsigned(i));
	return CPicture{"noise" + std::to_string(i), Side, Side, test_noise_bytes(size_t(Side) * Side * 4, Seed)};
}

// One run of a map of noise pictures: its thread count, and an address-space
// limit, or none (-1), when the program's peak resident size is taken.
struct CNoiseRun
{
	const char *m_pThreads;
	long long m_AddressSpaceLimit;
	const CNoiseMap *m_pMap;
};

// Makes the maps and runs the program on each run's map: every picture is
// saved, with the same console each time and the same files, and without a
// limit the program's peak resident size is within 32 MiB of the in-flight
// budget: the program's own figure, which the process runner's launcher takes
// without the runner's pages. The maps are made compressed at the fastest
// level, each by a child of its own, all at once, so that the runner never
// holds the pictures.
void ExpectNoisePicturesSaved(const std::vector<CNoiseMap> &vMaps, const std::vector<CNoiseRun> &vRuns)
{
	CSandbox Box;
	std::vector<pid_t> vMakers;
	for(const CNoiseMap &Map : vMaps)
	{
		pid_t Maker = fork();
		ASSERT_GE(Maker, 0);
		if(Maker == 0)
		{
			CMapWriter Writer;
			Writer.m_CompressionLevel = 1;
			for(size_t i = 0; i < Map.m_vSides.size(); i++)
			{
				const CPicture Pic = NoisePicture(Map, i);
				Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
			}
			_exit(Writer.Save(Box.Map(std::string(Map.m_pName) + ".map")) ? 0 : 1);
		}
		vMakers.push_back(Maker);
	}
	bool Made = true;
	for(pid_t Maker : vMakers)
	{
		int MakerStatus = 0;
		Made = waitpid(Maker, &MakerStatus, 0) == Maker && WIFEXITED(MakerStatus) && WEXITSTATUS(MakerStatus) == 0 && Made;
	}
	ASSERT_TRUE(Made);

	// The files of each map's first run: each picture is decoded once, and
	// the later runs must leave the very same files.
	std::map<std::string, std::vector<std::string>> FirstFiles;
	for(const CNoiseRun &Run : vRuns)
	{
		const CNoiseMap &Map = *Run.m_pMap;
		const std::string Name = Map.m_pName;
		const size_t Count = Map.m_vSides.size();
		SCOPED_TRACE(Name + ".map, " + Run.m_pThreads + " threads, limit " + std::to_string(Run.m_AddressSpaceLimit));
		std::string Expected = std::string(CONSOLE_BANNER) + console_announcement(Name + ".map") + console_founded(int(Count));
		std::vector<std::string> vTree = {Name + "/"};
		for(size_t i = 0; i < Count; i++)
		{
			Expected += console_embedded_line("noise" + std::to_string(i), true);
			vTree.push_back(Name + "/noise" + std::to_string(i) + ".png");
		}
		std::sort(vTree.begin(), vTree.end());
		test_remove_tree(Box.Extracted());
		CRunOptions Options;
		Options.m_ExtraEnv.push_back(std::string("PICTORAKE_THREADS=") + Run.m_pThreads);
		Options.m_AddressSpaceLimit = Run.m_AddressSpaceLimit;
		Options.m_MeasurePeakMemory = Run.m_AddressSpaceLimit < 0;
		CProcessResult Result = Box.Run({Name + ".map"}, Options);

		EXPECT_EQ(Result.m_Out, Expected);
		EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted(Name)));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(test_list_tree(Box.Extracted()), vTree);
		std::vector<std::string> &vFirst = FirstFiles[Name];
		vFirst.resize(Count);
		for(size_t i = 0; i < Count; i++)
		{
			const std::string Path = Box.Extracted(Name + "/noise" + std::to_string(i) + ".png");
			if(vFirst[i].empty())
			{
				const bool FailedBefore = ::testing::Test::HasFailure();
				e2e_expect_picture(Path, NoisePicture(Map, i));
				if(!FailedBefore && !::testing::Test::HasFailure())
					vFirst[i] = test_read_file(Path);
			}
			else
				EXPECT_TRUE(test_read_file(Path) == vFirst[i]) << Path << " differs from the first run's";
		}
		if(Run.m_AddressSpaceLimit < 0)
		{
			EXPECT_GT(Result.m_MaxRssKib, 0);
			EXPECT_LE(size_t(Result.m_MaxRssKib) * 1024, IN_FLIGHT_BUDGET + (size_t(32) << 20));
		}
	}
}

// Whether the memory tests below can run here: in a release build without
// sanitizers, and once, in the suite's pass on sixteen threads, since they set
// their own thread counts. The reason to skip, or null.
const char *MemoryTestSkipReason()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return "sanitizers reserve more address space than the limit";
#elif !defined(NDEBUG)
	return "a debug build's memory use is not the release build's";
#else
	const char *pSuiteThreads = getenv("PICTORAKE_THREADS");
	if(pSuiteThreads && std::string(pSuiteThreads) == "1")
		return "sets its own thread counts: runs once, in the suite's pass on sixteen";
	return nullptr;
#endif
}

} // namespace

// Memory under many threads: twelve 16 MiB pictures of noise (2048x2048) in
// one map. Under a 192 MiB address-space limit on 16 threads, where their
// blocks alone would take it all, and under 96 MiB on 1, 4 and 16 threads,
// where two pictures cannot both have their buffers, every one is saved: the
// budget counts all an image holds, an image whose memory cannot be had gives
// back everything and waits to run alone, and the workers' stacks and heaps
// reserve little. Under 84 MiB on 16 threads too, where one picture's buffers
// and every thread's share of its bands do not fit: alone, it packs its bands
// on one thread when all of them fail. Without a limit the peak resident
// size on 16 threads stays within the budget's bound.
TEST(E2ePipeline, TwelveNoisePicturesUnderAnAddressSpaceLimit)
{
	if(const char *pSkip = MemoryTestSkipReason())
		GTEST_SKIP() << pSkip;
	const std::vector<CNoiseMap> vMaps = {{"noise", std::vector<unsigned>(12, 2048)}};
	const CNoiseMap *pTwelve = &vMaps[0];
	ExpectNoisePicturesSaved(vMaps, {
						{"16", -1, pTwelve},
						{"16", 192ll << 20, pTwelve},
						{"1", 96ll << 20, pTwelve},
						{"4", 96ll << 20, pTwelve},
						{"16", 96ll << 20, pTwelve},
						{"16", 84ll << 20, pTwelve},
					});
}

// Copies of one picture under short memory: eight copies of a 2048x2048
// picture of noise in one map are all saved under 96 MiB on 1, 4 and 16
// threads. The copies wait for the one that makes their picture, each with its
// stored block; when that one's memory cannot be had and it runs alone, it
// takes the blocks of those that wait (they read theirs again), and of those
// that wait for a worker.
TEST(E2ePipeline, CopiesOfOnePictureUnderAnAddressSpaceLimit)
{
	if(const char *pSkip = MemoryTestSkipReason())
		GTEST_SKIP() << pSkip;
	CNoiseMap Copies = {"copies", std::vector<unsigned>(8, 2048)};
	Copies.m_Copies = true;
	const std::vector<CNoiseMap> vMaps = {Copies};
	ExpectNoisePicturesSaved(vMaps, {
						{"1", 96ll << 20, &vMaps[0]},
						{"4", 96ll << 20, &vMaps[0]},
						{"16", 96ll << 20, &vMaps[0]},
					});
}

// The image that runs alone has the memory there is: one 2048x2048 picture of
// noise alone is saved under 88 MiB on 1 and on 16 threads; and 24 of
// 1024x1024 under 48 MiB on 16 threads, where many fail in flight at once and
// what the run kept from them (their buffers, every worker's deflate state)
// would leave the picture that runs alone too little, had it not all been
// given back before.
TEST(E2ePipeline, NoisePicturesRunAloneWithAllTheMemory)
{
	if(const char *pSkip = MemoryTestSkipReason())
		GTEST_SKIP() << pSkip;
	const std::vector<CNoiseMap> vMaps = {{"one", {2048}}, {"small", std::vector<unsigned>(24, 1024)}};
	ExpectNoisePicturesSaved(vMaps, {
						{"1", 88ll << 20, &vMaps[0]},
						{"16", 88ll << 20, &vMaps[0]},
						{"16", 48ll << 20, &vMaps[1]},
					});
}

// The peak resident size on a map of pictures of mixed sizes, from 64 to 4096
// pixels square (64 MiB each of the largest), stays within 32 MiB of the
// in-flight budget on 4 and on 16 threads: the large pictures are admitted
// only as the budget allows, beside the small ones, and the buffers the run
// keeps from picture to picture count within it too.
TEST(E2ePipeline, PeakMemoryOnPicturesOfMixedSizes)
{
	if(const char *pSkip = MemoryTestSkipReason())
		GTEST_SKIP() << pSkip;
	const std::vector<CNoiseMap> vMaps = {{"mixed", {4096, 64, 2048, 1024, 4096, 512, 2048, 3000, 1500, 4000}}};
	ExpectNoisePicturesSaved(vMaps, {
						{"4", -1, &vMaps[0]},
						{"16", -1, &vMaps[0]},
					});
}

// Maps follow one another while earlier maps' images are still being written:
// each map's lines, reasons and error box come before the next map's
// announcement, and where two maps write the same file the later map's
// picture is what stays.
TEST(E2ePipeline, MapsInOrderAcrossTheirImages)
{
	CSandbox Box;
	const CPicture Early = CPicture{"tile", 800, 600, SmoothPixels(800, 600, 1)};
	const CPicture Late = e2e_picture("tile", 3, 3, 2);
	ASSERT_TRUE(test_make_folders(Box.Map("one")));
	ASSERT_TRUE(test_make_folders(Box.Map("two")));
	CMapWriter One;
	One.AddEmbeddedImage(Early.m_Name, Early.m_Width, Early.m_Height, Early.m_Rgba);
	std::vector<uint8_t> Short(15);
	One.AddEmbeddedImage("short", 2, 2, Short);
	ASSERT_TRUE(One.Save(Box.Map("one/castle.map")));
	CMapWriter Two;
	Two.AddEmbeddedImage(Late.m_Name, Late.m_Width, Late.m_Height, Late.m_Rgba);
	ASSERT_TRUE(Two.Save(Box.Map("two/castle.map")));
	ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("notes")));

	CRunOptions Options;
	Options.m_ErrToOut = true;
	CProcessResult Result = Box.Run({"one/castle.map", "notes.map", "two/castle.map"}, Options);

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(2) + console_embedded_line("tile", true) +
			console_embedded_line("short", false) + "pictorake: castle.map: short.png: pixel data cut short (needs 16 bytes, holds 15)\n" +
			console_error_text(1, "castle") + console_error_line(1, "castle") + console_announcement("notes.map") + CONSOLE_BROKEN_MAP +
			"pictorake: notes.map: not a map file\n" + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true) +
			console_pictures_line(Box.Extracted()));
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/tile.png"}));
	e2e_expect_picture(Box.Extracted("castle/tile.png"), Late);
}
