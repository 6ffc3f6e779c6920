// The export pipeline's admission: with many workers, the images in flight
// never hold more than the budget at once, and every image is still saved;
// and memory that runs out on the reading thread costs no picture.
#include <engine/shared/datafile.h>
#include <pictorake/export.h>
#include <pictorake/png_writer.h>
#include <pictorake/work_pool.h>

#include <gtest/gtest.h>

#include "mapwriter.h"
#include "png_decode.h"
#include "support/failing_allocations.h"
#include "support/files.h"
#include "support/noise.h"
#include "support/temp_folder.h"

#include <new>
#include <string>
#include <vector>

namespace
{

constexpr unsigned SIDE = 256;
constexpr int COUNT = 40;

std::vector<uint8_t> NoisePixels(int Index)
{
	return test_noise_bytes(size_t(SIDE) * SIDE * 4, 900 + unsigned(Index));
}

} // namespace

// Forty pictures of noise on sixteen workers, under budgets of a few images
// and of less than one: the peak of the estimated bytes in flight stays within
// the budget (one image alone may pass a budget smaller than itself), and
// every picture comes out whole.
TEST(ExportPipeline, PeakInFlightStaysWithinTheBudget)
{
	// What one picture holds in flight at the least: its pixels and what the
	// encoder holds (the stored block comes on top).
	const size_t ONE = size_t(SIDE) * SIDE * 4 + png_writer_memory_bytes(SIDE, SIDE);
	struct CCase
	{
		const char *m_pName;
		size_t m_Budget;
	};
	const CCase aCases[] = {
		{"three images", 3 * ONE},
		{"half an image", ONE / 2},
	};
	CTempFolder Temp;
	CMapWriter Writer;
	for(int i = 0; i < COUNT; i++)
		Writer.AddEmbeddedImage("n" + std::to_string(i), SIDE, SIDE, NoisePixels(i));
	ASSERT_TRUE(Writer.Save(Temp.Path("noise.map")));

	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		const std::string Extracted = Temp.Path(std::string("out-") + std::to_string(Case.m_Budget)) + "/";
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Temp.Path("noise.map").c_str(), 1));
		work_pool Pool(16);
		ASSERT_EQ(Pool.workers(), 16);
		export_input Input;
		Input.extracted_folder = Extracted;
		Input.map_file_name = "noise.map";
		testing::internal::CaptureStdout();
		export_pipeline Pipeline(&Pool, Case.m_Budget);
		Pipeline.export_map(&Reader, Input);
		export_result Result = Pipeline.finish();
		testing::internal::GetCapturedStdout();

		EXPECT_EQ(Result.exported, COUNT);
		EXPECT_EQ(Result.failed, 0);
		const size_t Peak = Pipeline.peak_bytes_in_flight();
		EXPECT_GE(Peak, ONE);
		if(Case.m_Budget >= ONE)
		{
			EXPECT_LE(Peak, Case.m_Budget);
			// More than one image was in flight at a time.
			EXPECT_GT(Peak, 3 * ONE / 2);
		}
		else
			EXPECT_LT(Peak, 2 * ONE) << "an image larger than the budget goes alone";
		for(int i = 0; i < COUNT; i += 13)
		{
			SCOPED_TRACE(i);
			test_expect_tool_png(test_decode_png_file(Extracted + "noise/n" + std::to_string(i) + ".png"), SIDE, SIDE, NoisePixels(i));
		}
	}
}

namespace
{

// What one export of a map left: its console text, its counts, the bytes of
// its files, and whether memory ran out for good.
struct CExportRun
{
	std::string m_Out;
	std::string m_Err;
	export_result m_Result;
	std::vector<std::string> m_vFiles;
	bool m_Threw = false;
	long m_Allocations = 0; // made by the reading thread
};

// Exports `MapPath` into `Extracted` on `Threads` threads, with the
// allocation of the reading thread after `Passing` others failing (-1: none).
CExportRun ExportWithOneFailure(const std::string &MapPath, const std::string &Extracted, int Threads, long Passing, const std::vector<std::string> &vNames)
{
	CExportRun Run;
	CDataFileReader Reader;
	EXPECT_TRUE(Reader.Open(MapPath.c_str(), 1));
	work_pool Pool(Threads);
	export_input Input;
	Input.extracted_folder = Extracted;
	Input.map_file_name = "mixed.map";
	Input.map_path = MapPath;
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	{
		export_pipeline Pipeline(&Pool);
		const long Before = test_allocations_made();
		test_fail_one_allocation(Passing);
		try
		{
			Pipeline.export_map(&Reader, Input);
			Run.m_Result = Pipeline.finish();
		}
		catch(const std::bad_alloc &)
		{
			Run.m_Threw = true;
		}
		test_fail_one_allocation(-1);
		Run.m_Allocations = test_allocations_made() - Before;
	}
	Run.m_Out = testing::internal::GetCapturedStdout();
	Run.m_Err = testing::internal::GetCapturedStderr();
	for(const std::string &Name : vNames)
		Run.m_vFiles.push_back(test_read_file(Extracted + "mixed/" + Name + ".png"));
	return Run;
}

} // namespace

// Any one allocation of the thread that reads the map may fail (under an
// address-space limit the workers can take all there is): the step that
// failed is taken again once no image is in flight, so no picture is lost and
// no line changes. On one thread, where the workers' part runs on the reading
// thread too, and beside four workers. The map holds a picture twice (the
// second is written from the first's PNG), an external image, and blocks of
// two compression levels.
TEST(ExportPipeline, OneFailedAllocationOfTheReadingThreadCostsNothing)
{
	CTempFolder Temp;
	CMapWriter Writer;
	const std::vector<uint8_t> Noise = test_noise_bytes(size_t(64) * 48 * 4, 77);
	Writer.AddEmbeddedImage("noise", 64, 48, Noise);
	Writer.AddEmbeddedImage("pattern", 40, 40, test_pattern_pixels(40, 40, 5));
	Writer.AddExternalImage("grass_main");
	Writer.AddEmbeddedImage("noise copy", 64, 48, Noise);
	Writer.AddEmbeddedImageAtLevel("stored", 30, 20, test_pattern_pixels(30, 20, 9), 0);
	ASSERT_TRUE(Writer.Save(Temp.Path("mixed.map")));
	const std::vector<std::string> vNames = {"noise", "pattern", "noise copy", "stored"};

	for(int Threads : {1, 4})
	{
		SCOPED_TRACE(std::to_string(Threads) + " threads");
		const std::string Prefix = Temp.Path("out-" + std::to_string(Threads));
		const CExportRun Clean = ExportWithOneFailure(Temp.Path("mixed.map"), Prefix + "-clean/", Threads, -1, vNames);
		ASSERT_FALSE(Clean.m_Threw);
		ASSERT_EQ(Clean.m_Result.exported, 4);
		ASSERT_EQ(Clean.m_Result.failed, 0);
		for(const std::string &File : Clean.m_vFiles)
			ASSERT_FALSE(File.empty());
		ASSERT_GT(Clean.m_Allocations, 20);
		for(long Passing = 0; Passing < Clean.m_Allocations; Passing++)
		{
			SCOPED_TRACE("the allocation after " + std::to_string(Passing) + " others fails");
			const CExportRun Run = ExportWithOneFailure(Temp.Path("mixed.map"), Prefix + "-" + std::to_string(Passing) + "/", Threads, Passing, vNames);
			EXPECT_FALSE(Run.m_Threw);
			EXPECT_EQ(Run.m_Out, Clean.m_Out);
			EXPECT_EQ(Run.m_Err, Clean.m_Err);
			EXPECT_EQ(Run.m_Result.exported, 4);
			EXPECT_EQ(Run.m_Result.failed, 0);
			EXPECT_TRUE(Run.m_vFiles == Clean.m_vFiles) << "the same PNGs";
			if(HasFailure())
				break;
		}
	}
}
