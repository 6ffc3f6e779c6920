// The export's in-flight budget against what the PNG writer holds: pictures
// that each pass the whole budget, one of them split into bands, still go
// through, one at a time, on a pool whose workers help with the bands.
#include <pictorake/export.h>
#include <pictorake/png_writer.h>
#include <pictorake/work_pool.h>

#include <engine/shared/datafile.h>
#include <gtest/gtest.h>

#include "mapwriter.h"
#include "png_decode.h"
#include "support/noise.h"
#include "support/temp_folder.h"

#include <string>
#include <vector>

TEST(ExportBudget, PicturesPastTheBudgetGoThroughAlone)
{
	struct CPicture
	{
		std::string m_Name;
		unsigned m_Width;
		unsigned m_Height;
		std::vector<uint8_t> m_Pixels;
	};
	// 1024x1024 is one stream; 2048x1100 passes the size that is split into
	// bands.
	std::vector<CPicture> vPictures = {
		{"first", 1024, 1024, test_pattern_pixels(1024, 1024, 1)},
		{"banded", 2048, 1100, test_pattern_pixels(2048, 1100, 2)},
		{"last", 1024, 1024, test_pattern_pixels(1024, 1024, 3)},
	};
	const size_t BUDGET = size_t(1) << 20;
	CMapWriter Writer;
	Writer.m_CompressionLevel = 1;
	for(const CPicture &Picture : vPictures)
	{
		ASSERT_GT(png_writer_memory_bytes(Picture.m_Width, Picture.m_Height), BUDGET);
		Writer.AddEmbeddedImage(Picture.m_Name, Picture.m_Width, Picture.m_Height, Picture.m_Pixels);
	}
	CTempFolder Folder;
	ASSERT_TRUE(Writer.Save(Folder / "budget.map"));

	CDataFileReader Reader;
	ASSERT_TRUE(Reader.Open((Folder / "budget.map").c_str(), 1));
	work_pool Pool(4);
	export_input Input;
	Input.extracted_folder = Folder / "Extracted/";
	Input.map_file_name = "budget.map";
	export_result Result;
	{
		export_pipeline Pipeline(&Pool, BUDGET);
		Pipeline.export_map(&Reader, Input);
		Result = Pipeline.finish();
	}
	EXPECT_EQ(Result.exported, 3);
	EXPECT_EQ(Result.failed, 0);
	for(const CPicture &Picture : vPictures)
	{
		SCOPED_TRACE(Picture.m_Name);
		test_expect_tool_png(test_decode_png_file(Folder / ("Extracted/budget/" + Picture.m_Name + ".png")), Picture.m_Width, Picture.m_Height, Picture.m_Pixels);
	}
}
