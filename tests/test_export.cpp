// The export pipeline's admission: with many workers, the images in flight
// never hold more than the budget at once, and every image is still saved.
#include <engine/shared/datafile.h>
#include <pictorake/export.h>
#include <pictorake/png_writer.h>
#include <pictorake/work_pool.h>

#include <gtest/gtest.h>

#include "mapwriter.h"
#include "png_decode.h"
#include "support/noise.h"
#include "support/temp_folder.h"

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
