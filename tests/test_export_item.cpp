// One image item read into an export job, item by item: what the job holds
// and the reason why an image cannot be written.
#include <engine/shared/datafile.h>
#include <mapitems.h>
#include <pictorake/buffer_stock.h>
#include <pictorake/export_item.h>

#include <gtest/gtest.h>

#include "mapwriter.h"
#include "support/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

struct CItemCase
{
	const char *m_pName;
	const char *m_pStoredName; // the name block's text
	size_t m_PixelBytes; // the pixel block's size
	std::vector<int32_t> m_Words; // -1 in words 4 and 5: the name and pixel blocks
	bool m_ItemRead; // export_read_item's answer
	bool m_External;
	const char *m_pJobName;
	unsigned m_Width;
	unsigned m_Height;
	bool m_PixelsRead; // export_read_pixels' answer, for an embedded image read
	const char *m_pReason; // the reason left in the job
};

} // namespace

// Each item is followed by an external image's item, so that reading past a
// short payload finds that item's words rather than zeros.
TEST(ExportItem, ItemsIntoJobsAndReasons)
{
	const CItemCase aCases[] = {
		{"embedded", "pic", 16, {1, 2, 2, 0, -1, -1}, true, false, "pic", 2, 2, true, ""},
		{"external", "ext", 16, {1, 2, 2, 1, -1, -1}, true, true, "ext", 2, 2, false, ""},
		{"external of no size", "ext", 16, {1, 0, 0, 1, -1, -1}, true, true, "ext", 0, 0, false, ""},
		{"no External word", "cut", 16, {1, 2, 2}, false, false, "?", 0, 0, false, "image item cut short"},
		{"External word, no name word", "cut", 16, {1, 2, 2, 1}, false, true, "?", 0, 0, false, "image item cut short"},
		{"no pixel word", "cut", 16, {1, 2, 2, 0, -1}, false, false, "?", 0, 0, false, "image item cut short"},
		{"name block missing", "lost", 16, {1, 2, 2, 0, 4000, -1}, false, false, "?", 0, 0, false, "name unreadable"},
		{"name without its zero", "", 16, {1, 2, 2, 0, 1, -1}, false, false, "?", 0, 0, false, "name unreadable"},
		{"no width", "flat", 16, {1, 0, 3, 0, -1, -1}, false, false, "flat", 0, 3, false, "size 0x3 not valid"},
		{"pixel block missing", "gone", 16, {1, 2, 2, 0, -1, 4000}, false, false, "gone", 2, 2, false, "pixel data missing"},
		{"path separator", "a/b", 16, {1, 2, 2, 0, -1, -1}, false, false, "a/b", 2, 2, false, "name holds a path separator"},
		{"pixels cut short", "short", 15, {1, 2, 2, 0, -1, -1}, true, false, "short", 2, 2, false, "pixel data cut short (needs 16 bytes, holds 15)"},
		{"needs more than 64 bits", "huge", 16, {1, -1, -1, 0, -1, -1}, true, false, "huge", 4294967295u, 4294967295u, false,
			"pixel data cut short (needs 73786976260478468100 bytes, holds 16)"},
	};
	CTempFolder Temp;
	for(const CItemCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CMapWriter Writer;
		Writer.AddImageWords(Case.m_pStoredName, std::vector<uint8_t>(Case.m_PixelBytes, 0x41), Case.m_Words);
		Writer.AddExternalImage("next");
		const std::string Path = Temp.Path("item.map");
		ASSERT_TRUE(Writer.Save(Path));
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Path.c_str(), 1));
		int Start = 0;
		int Num = 0;
		Reader.GetType(IMAGE_ITEM_TYPE, &Start, &Num);
		ASSERT_EQ(Num, 2);

		buffer_stock Stock(0);
		export_job Job;
		EXPECT_EQ(export_read_item(&Reader, Start, &Job), Case.m_ItemRead);
		EXPECT_EQ(Job.external, Case.m_External);
		EXPECT_EQ(Job.name, Case.m_pJobName);
		EXPECT_EQ(Job.width, Case.m_Width);
		EXPECT_EQ(Job.height, Case.m_Height);
		if(Case.m_ItemRead && !Job.external)
		{
			bool Placed = export_place_pixels(&Reader, &Job);
			bool NoMemory = true;
			EXPECT_EQ(Placed && export_read_pixels(&Reader, &Stock, &Job, &NoMemory), Case.m_PixelsRead);
			if(Case.m_PixelsRead)
			{
				EXPECT_FALSE(NoMemory);
				EXPECT_EQ(Job.place.m_LoadedSize, 16);
				ASSERT_NE(Job.stored, nullptr);
				// The stored block, its pixels and the encoder's share.
				EXPECT_GE(export_job_cost(Job), size_t(Job.place.m_LoadedSize));
			}
		}
		EXPECT_EQ(Job.reason, Case.m_pReason);
	}
}
