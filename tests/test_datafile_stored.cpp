// The reader's blocks as stored: the bytes of the file, the sizes they stand
// for, and no change to what GetData serves.
#include <base/deflate.h>
#include <base/system.h>
#include <engine/shared/datafile.h>

#include "mapwriter.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

TEST(DatafileStored, BlocksAsTheFileStoresThem)
{
	std::vector<uint8_t> Data(5000);
	for(size_t i = 0; i < Data.size(); i++)
		Data[i] = uint8_t(i * 13 / 7);
	for(int Version : {3, 4})
	{
		SCOPED_TRACE(Version);
		CTempFolder Folder;
		CMapWriter Writer;
		Writer.m_Version = Version;
		Writer.AddString("name");
		Writer.AddData(Data.data(), Data.size());
		Writer.AddData(nullptr, 0);
		CMapLayout Layout;
		std::vector<uint8_t> File = Writer.Build(&Layout);
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Folder.Write("x.map", File).c_str(), 1));

		for(int Index : {1, 2})
		{
			SCOPED_TRACE(Index);
			int Stored = -1, Loaded = -1;
			bool Compressed = !(Version == 4);
			unsigned char *pBlock = static_cast<unsigned char *>(Reader.ReadDataStored(Index, &Stored, &Loaded, &Compressed));
			ASSERT_NE(pBlock, nullptr);
			EXPECT_EQ(Compressed, Version == 4);
			EXPECT_EQ(size_t(Stored), Layout.m_vBlockStoredSize[Index]);
			EXPECT_EQ(0, memcmp(pBlock, File.data() + Layout.m_vBlockPos[Index], size_t(Stored)));
			size_t Expected = Index == 1 ? Data.size() : 0;
			EXPECT_EQ(size_t(Loaded), Expected);
			// What the block stands for: inflated in version 4, as it is in 3.
			std::vector<uint8_t> Pixels(pBlock, pBlock + Stored);
			if(Compressed)
			{
				Pixels.resize(size_t(Loaded) + 1);
				EXPECT_TRUE(pack_zlib_inflate_exact(nullptr, pBlock, Stored, Pixels.data(), Loaded));
				Pixels.resize(size_t(Loaded));
			}
			if(Index == 1)
			{
				EXPECT_TRUE(Pixels == Data);
			}
			mem_free(pBlock);
		}
		// The reader's own loaded blocks are another matter.
		ASSERT_NE(Reader.GetData(1), nullptr);
		EXPECT_EQ(0, memcmp(Reader.GetData(1), Data.data(), Data.size()));

		for(int Index : {-1, 3, 1000})
		{
			int Stored = -1, Loaded = -1;
			bool Compressed = true;
			EXPECT_EQ(Reader.ReadDataStored(Index, &Stored, &Loaded, &Compressed), nullptr);
			EXPECT_EQ(Stored, 0);
			EXPECT_EQ(Loaded, 0);
			EXPECT_FALSE(Compressed);
		}
	}
}

// A block whose table entries rule it out is not read: offsets that decrease,
// and in version 4 an unpacked size no stream of its length could give.
TEST(DatafileStored, BlocksTheTablesRuleOut)
{
	struct CCase
	{
		const char *m_pWhat;
		int m_Version;
		bool m_UnpackedSize; // patch the unpacked size, else the next block's offset
		uint32_t m_Value;
	};
	const CCase aCases[] = {
		{"offsets that decrease", 3, false, 0},
		{"unpacked size beyond deflate's ratio", 4, true, 0x7fffffff},
		{"negative unpacked size", 4, true, 0xffffffff},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CTempFolder Folder;
		CMapWriter Writer;
		Writer.m_Version = Case.m_Version;
		Writer.AddString("first block");
		Writer.AddString("second block");
		Writer.AddString("third block");
		CMapLayout Layout;
		std::vector<uint8_t> File = Writer.Build(&Layout);
		if(Case.m_UnpackedSize)
			map_put_u32(File, Layout.m_UnpackedSizes + 4, Case.m_Value);
		else
			map_put_u32(File, Layout.m_BlockOffsets + 8, Case.m_Value);
		CDataFileReader Reader;
		ASSERT_TRUE(Reader.Open(Folder.Write("x.map", File).c_str(), 1));
		int Stored = -1, Loaded = -1;
		bool Compressed = true;
		EXPECT_EQ(Reader.ReadDataStored(1, &Stored, &Loaded, &Compressed), nullptr);
		EXPECT_EQ(Reader.GetData(1), nullptr);
		// The block before it stays readable.
		void *pFirst = Reader.ReadDataStored(0, &Stored, &Loaded, &Compressed);
		EXPECT_NE(pFirst, nullptr);
		mem_free(pFirst);
	}
}
