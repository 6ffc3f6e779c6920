// Writes data file containers: the header, the item type table, the item
// offset table, the block offset table, in version 4 the unpacked size table,
// then the item area and the data area. All words little-endian.
#include "mapwriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace
{

// Collects items and data blocks in memory and turns them into one container when Build runs. The
// image helpers go through AddString, AddData and AddItem, which fill two vectors, m_vItems and
// m_vBlocks. An item refers to a block only by the index AddData returned, so the block has to be
// added before the item that names it. Build is const and leaves the collected data as it was, so
// it can run again after more additions; Save writes its result to disk. map_put_u32 and
// map_get_u32 work on the finished bytes.
enum
{
	HEADER_SIZE = 36,
	TYPE_ENTRY_SIZE = 12,
};

void AppendU32(std::vector<uint8_t> &Out, uint32_t Value)
{
	Out.push_back(uint8_t(Value));
	Out.push_back(uint8_t(Value >> 8));
	Out.push_back(uint8_t(Value >> 16));
	Out.push_back(uint8_t(Value >> 24));
}

// A zlib stream (header, deflate data, Adler-32) of `Block`.
std::vector<uint8_t> CompressBlock(const std::vector<uint8_t> &Block, int Level)
{
	uLongf Capacity = compressBound(uLong(Block.size()));
	std::vector<uint8_t> Stream(Capacity);
	// compress2 wants a valid source pointer even for an empty block.
	static const Bytef s_Empty = 0;
	const Bytef *pSource = Block.empty() ? &s_Empty : Block.data();
	if(compress2(Stream.data(), &Capacity, pSource, uLong(Block.size()), Level) != Z_OK)
		throw std::runtime_error("compress2 failed");
	Stream.resize(Capacity);
	return Stream;
}

} // namespace

int CMapWriter::AddData(const void *pData, size_t Size)
{
	const uint8_t *pBytes = static_cast<const uint8_t *>(pData);
	m_vBlocks.emplace_back(pBytes, pBytes + Size);
	m_vBlockLevels.push_back(-1);
	return int(m_vBlocks.size() - 1);
}

int CMapWriter::AddString(const std::string &Text)
{
	// c_str() guarantees a zero after the text, so reading one byte past size() is valid. An empty
	// text still makes a one-byte block.
	return AddData(Text.c_str(), Text.size() + 1);
}

int CMapWriter::AddItem(int Type, int Id, const std::vector<int32_t> &Payload)
{
	// Counted before the push, so the result is zero-based: with two items of this type already
	// present, the new one gets 2.
	int Position = int(std::count_if(m_vItems.begin(), m_vItems.end(), [Type](const CItem &Item) { return Item.m_Type == Type; }));
	m_vItems.push_back(CItem{Type, Id, Payload});
	return Position;
}

// Image item payload: version, width, height, external, name block, pixel block.
void CMapWriter::AddEmbeddedImage(const std::string &Name, uint32_t Width, uint32_t Height, const std::vector<uint8_t> &Rgba)
{
	int NameIndex = AddString(Name);
	int PixelIndex = AddData(Rgba.data(), Rgba.size());
	// The id is the number of image items so far and has to be taken before AddItem adds this one;
	// the fourth image gets id 3.
	int Id = int(std::count_if(m_vItems.begin(), m_vItems.end(), [](const CItem &Item) { return Item.m_Type == 2; }));
	AddItem(2, Id, {1, int32_t(Width), int32_t(Height), 0, NameIndex, PixelIndex});
}

void CMapWriter::AddEmbeddedImageAtLevel(const std::string &Name, uint32_t Width, uint32_t Height, const std::vector<uint8_t> &Rgba, int Level)
{
	AddEmbeddedImage(Name, Width, Height, Rgba);
	// The pixel block is the last one added.
	m_vBlockLevels.back() = Level;
}

void CMapWriter::AddExternalImage(const std::string &Name)
{
	int NameIndex = AddString(Name);
	int Id = int(std::count_if(m_vItems.begin(), m_vItems.end(), [](const CItem &Item) { return Item.m_Type == 2; }));
	// Width and height are 0, the external word is 1, and -1 stands in the pixel block's place
	// because none is added.
	AddItem(2, Id, {1, 0, 0, 1, NameIndex, -1});
}

int CMapWriter::AddImageWords(const std::string &Name, const std::vector<uint8_t> &Pixels, std::vector<int32_t> Words)
{
	int NameIndex = AddString(Name);
	int PixelIndex = AddData(Pixels.data(), Pixels.size());
	// The size test comes first so that a payload too short to have this word is left alone.
	// Values other than -1 go through unchanged, which lets a caller store a wrong index on
	// purpose.
	if(Words.size() > 4 && Words[4] == -1)
		Words[4] = NameIndex;
	if(Words.size() > 5 && Words[5] == -1)
		Words[5] = PixelIndex;
	AddItem(2, 0, Words);
	return PixelIndex;
}

std::vector<uint8_t> CMapWriter::Build(CMapLayout *pLayout) const
{
	// Items grouped by type, ascending; within a type in the order added.
	std::vector<const CItem *> vpSorted;
	for(const CItem &Item : m_vItems)
		vpSorted.push_back(&Item);
	std::stable_sort(vpSorted.begin(), vpSorted.end(), [](const CItem *pA, const CItem *pB) { return pA->m_Type < pB->m_Type; });

	struct CTypeEntry
	{
		int m_Type;
		int m_First;
		int m_Count;
	};
	std::vector<CTypeEntry> vTypes;
	for(size_t i = 0; i < vpSorted.size(); i++)
	{
		if(vTypes.empty() || vTypes.back().m_Type != vpSorted[i]->m_Type)
			vTypes.push_back(CTypeEntry{vpSorted[i]->m_Type, int(i), 0});
		vTypes.back().m_Count++;
	}

	// Item area: key word, payload size in bytes, payload words.
	std::vector<uint8_t> ItemArea;
	std::vector<uint32_t> vItemOffsets;
	for(const CItem *pItem : vpSorted)
	{
		vItemOffsets.push_back(uint32_t(ItemArea.size()));
		AppendU32(ItemArea, (uint32_t(pItem->m_Type) << 16) | (uint32_t(pItem->m_Id) & 0xFFFFu));
		AppendU32(ItemArea, uint32_t(pItem->m_Payload.size() * 4));
		for(int32_t Word : pItem->m_Payload)
			AppendU32(ItemArea, uint32_t(Word));
	}

	// Data area: blocks as they are (version 3) or as zlib streams (version 4).
	std::vector<uint8_t> DataArea;
	std::vector<uint32_t> vBlockOffsets;
	std::vector<size_t> vStoredSizes;
	for(size_t i = 0; i < m_vBlocks.size(); i++)
	{
		const std::vector<uint8_t> &Block = m_vBlocks[i];
		vBlockOffsets.push_back(uint32_t(DataArea.size()));
		if(m_Version == 4)
		{
			std::vector<uint8_t> Stream = CompressBlock(Block, m_vBlockLevels[i] >= 0 ? m_vBlockLevels[i] : m_CompressionLevel);
			DataArea.insert(DataArea.end(), Stream.begin(), Stream.end());
			vStoredSizes.push_back(Stream.size());
		}
		else
		{
			DataArea.insert(DataArea.end(), Block.begin(), Block.end());
			vStoredSizes.push_back(Block.size());
		}
	}

	const bool HasSizeTable = m_Version == 4;
	size_t TypeTable = HEADER_SIZE;
	size_t ItemOffsets = TypeTable + TYPE_ENTRY_SIZE * vTypes.size();
	size_t BlockOffsets = ItemOffsets + 4 * vItemOffsets.size();
	size_t UnpackedSizes = BlockOffsets + 4 * vBlockOffsets.size();
	size_t ItemAreaPos = UnpackedSizes + (HasSizeTable ? 4 * m_vBlocks.size() : 0);
	size_t DataAreaPos = ItemAreaPos + ItemArea.size();
	size_t FileSize = DataAreaPos + DataArea.size();

	std::vector<uint8_t> File;
	File.reserve(FileSize);
	File.insert(File.end(), m_aSignature, m_aSignature + 4);
	AppendU32(File, uint32_t(m_Version));
	// What a writer stores here: the size of everything after these two words,
	// and the length of the part a big-endian reader would swap (the rest of
	// the header, the tables and the item area). The reader reads neither.
	AppendU32(File, uint32_t(FileSize - 16));
	AppendU32(File, uint32_t(DataAreaPos - 16));
	AppendU32(File, uint32_t(vTypes.size()));
	AppendU32(File, uint32_t(vItemOffsets.size()));
	AppendU32(File, uint32_t(m_vBlocks.size()));
	AppendU32(File, uint32_t(ItemArea.size()));
	AppendU32(File, uint32_t(DataArea.size()));
	for(const CTypeEntry &Entry : vTypes)
	{
		AppendU32(File, uint32_t(Entry.m_Type));
		AppendU32(File, uint32_t(Entry.m_First));
		AppendU32(File, uint32_t(Entry.m_Count));
	}
	for(uint32_t Offset : vItemOffsets)
		AppendU32(File, Offset);
	for(uint32_t Offset : vBlockOffsets)
		AppendU32(File, Offset);
	if(HasSizeTable)
		for(const std::vector<uint8_t> &Block : m_vBlocks)
			AppendU32(File, uint32_t(Block.size()));
	File.insert(File.end(), ItemArea.begin(), ItemArea.end());
	File.insert(File.end(), DataArea.begin(), DataArea.end());

	if(pLayout)
	{
		pLayout->m_TypeTable = TypeTable;
		pLayout->m_ItemOffsets = ItemOffsets;
		pLayout->m_BlockOffsets = BlockOffsets;
		pLayout->m_UnpackedSizes = UnpackedSizes;
		pLayout->m_ItemArea = ItemAreaPos;
		pLayout->m_DataArea = DataAreaPos;
		pLayout->m_vItemPos.clear();
		for(uint32_t Offset : vItemOffsets)
			pLayout->m_vItemPos.push_back(ItemAreaPos + Offset);
		pLayout->m_vBlockPos.clear();
		for(uint32_t Offset : vBlockOffsets)
			pLayout->m_vBlockPos.push_back(DataAreaPos + Offset);
		pLayout->m_vBlockStoredSize = vStoredSizes;
	}
	return File;
}

bool CMapWriter::Save(const std::string &Path) const
{
	std::vector<uint8_t> File = Build();
	FILE *pFile = fopen(Path.c_str(), "wb");
	if(!pFile)
		return false;
	bool Written = File.empty() || fwrite(File.data(), 1, File.size(), pFile) == File.size();
	// Closed even after a short write, and checked because buffered bytes may fail to reach the
	// disk only now.
	bool Closed = fclose(pFile) == 0;
	return Written && Closed;
}

void map_put_u32(std::vector<uint8_t> &File, size_t Offset, uint32_t Value)
{
	// The first test keeps the unsigned subtraction from wrapping, and subtracting avoids an
	// overflow in Offset + 4. In a 10-byte file, 6 is the last valid offset.
	if(Offset > File.size() || File.size() - Offset < 4)
		throw std::out_of_range("map_put_u32 past the end of the container");
	File[Offset] = uint8_t(Value);
	File[Offset + 1] = uint8_t(Value >> 8);
	File[Offset + 2] = uint8_t(Value >> 16);
	File[Offset + 3] = uint8_t(Value >> 24);
}

uint32_t map_get_u32(const std::vector<uint8_t> &File, size_t Offset)
{
	if(Offset > File.size() || File.size() - Offset < 4)
		throw std::out_of_range("map_get_u32 past the end of the container");
	// Each byte is widened before its shift; as a promoted int, a high byte of 0x80 or more would
	// be shifted into the sign bit.
	return uint32_t(File[Offset]) | (uint32_t(File[Offset + 1]) << 8) | (uint32_t(File[Offset + 2]) << 16) | (uint32_t(File[Offset + 3]) << 24);
}
