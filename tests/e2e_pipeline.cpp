// End-to-end tests of the export's worker threads: the same console and the
// same files whatever the thread count, output folders that vanish under a
// run, and memory held per image rather than per map.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <atomic>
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
	EXPECT_EQ(Result.m_Err, "pictorake: castle.map: short.png: pixel data cut short (needs 16 bytes, holds 15)\n" + console_error_line(1, "castle") +
					console_pictures_line(Folder));
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/p0.png", "castle/p1.png", "castle/p2.png"}));
	for(const CPicture &Pic : vPictures)
		e2e_expect_picture(Folder + "/" + Pic.m_Name + ".png", Pic);
}

// The memory the README promises the images in flight stay within.
constexpr size_t IN_FLIGHT_BUDGET = size_t(256) << 20;

// Memory under many threads: twelve 16 MiB pictures of noise (2048x2048, which
// no compression shrinks) in one map. Under a 192 MiB address-space limit,
// where their blocks alone would take it all, every one is saved on 1 and on
// 16 threads: the budget counts all an image holds, an image whose memory
// cannot be had waits to run alone, and the workers' stacks and heaps reserve
// little. Without a limit, the program's peak resident size on 16 threads is
// within 32 MiB of the in-flight budget: the program's own figure, which the
// process runner's launcher takes without the runner's pages.
TEST(E2ePipeline, TwelveNoisePicturesUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#elif !defined(NDEBUG)
	GTEST_SKIP() << "a debug build's memory use is not the release build's";
#else
	const char *pSuiteThreads = getenv("PICTORAKE_THREADS");
	if(pSuiteThreads && std::string(pSuiteThreads) == "1")
		GTEST_SKIP() << "sets its own thread counts: runs once, in the suite's pass on sixteen";
	const unsigned SIDE = 2048;
	const int COUNT = 12;
	auto Picture = [SIDE](int i) {
		return CPicture{"noise" + std::to_string(i), SIDE, SIDE, test_noise_bytes(size_t(SIDE) * SIDE * 4, 7000 + unsigned(i))};
	};
	CSandbox Box;
	// Made by a child, so that the runner never holds the pictures at once.
	pid_t Maker = fork();
	ASSERT_GE(Maker, 0);
	if(Maker == 0)
	{
		CMapWriter Writer;
		Writer.m_CompressionLevel = 1;
		for(int i = 0; i < COUNT; i++)
			Writer.AddEmbeddedImage("noise" + std::to_string(i), SIDE, SIDE, Picture(i).m_Rgba);
		_exit(Writer.Save(Box.Map("noise.map")) ? 0 : 1);
	}
	int MakerStatus = 0;
	ASSERT_EQ(waitpid(Maker, &MakerStatus, 0), Maker);
	ASSERT_TRUE(WIFEXITED(MakerStatus) && WEXITSTATUS(MakerStatus) == 0);
	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("noise.map") + console_founded(COUNT);
	for(int i = 0; i < COUNT; i++)
		Expected += console_embedded_line("noise" + std::to_string(i), true);

	struct CCase
	{
		const char *m_pThreads;
		long long m_AddressSpaceLimit;
	};
	const CCase aCases[] = {
		{"16", -1},
		{"1", 192ll << 20},
		{"16", 192ll << 20},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::string(Case.m_pThreads) + " threads, limit " + std::to_string(Case.m_AddressSpaceLimit));
		test_remove_tree(Box.Extracted());
		CRunOptions Options;
		Options.m_ExtraEnv.push_back(std::string("PICTORAKE_THREADS=") + Case.m_pThreads);
		Options.m_AddressSpaceLimit = Case.m_AddressSpaceLimit;
		Options.m_MeasurePeakMemory = Case.m_AddressSpaceLimit < 0;
		CProcessResult Result = Box.Run({"noise.map"}, Options);

		EXPECT_EQ(Result.m_Out, Expected);
		EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("noise")));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		for(int i = 0; i < COUNT; i++)
			e2e_expect_picture(Box.Extracted("noise/noise" + std::to_string(i) + ".png"), Picture(i));
		if(Case.m_AddressSpaceLimit < 0)
		{
			EXPECT_GT(Result.m_MaxRssKib, 0);
			EXPECT_LE(size_t(Result.m_MaxRssKib) * 1024, IN_FLIGHT_BUDGET + (size_t(32) << 20));
		}
	}
#endif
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

	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(2) + console_embedded_line("tile", true) +
					console_embedded_line("short", false) + "pictorake: castle.map: short.png: pixel data cut short (needs 16 bytes, holds 15)\n" +
					console_error_text(1, "castle") + console_error_line(1, "castle") + console_announcement("notes.map") + CONSOLE_BROKEN_MAP +
					"pictorake: notes.map: not a map file\n" + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true) +
					console_pictures_line(Box.Extracted()));
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/tile.png"}));
	e2e_expect_picture(Box.Extracted("castle/tile.png"), Late);
}
