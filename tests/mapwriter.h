// Writes data file containers for tests, fuzz seeds, the sample map and the
// benchmark corpus, and on purpose damaged ones.
#ifndef TESTS_MAPWRITER_H
#define TESTS_MAPWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where each section of a built container starts, so tests can damage it.
struct CMapLayout
{
	size_t m_TypeTable = 0; // file offset of the item type table (36)
	size_t m_ItemOffsets = 0; // item offset table
	size_t m_BlockOffsets = 0; // block offset table
	size_t m_UnpackedSizes = 0; // unpacked size table (version 4; equals item_area in version 3)
	size_t m_ItemArea = 0;
	size_t m_DataArea = 0;
	std::vector<size_t> m_vItemPos; // file offset of each item record, in item index order
	std::vector<size_t> m_vBlockPos; // file offset of each stored block
	std::vector<size_t> m_vBlockStoredSize; // stored (in version 4 compressed) size of each block
};

// Header word offsets, for patching a built container.
enum
{
	MAP_HDR_SIGNATURE = 0,
	MAP_HDR_VERSION = 4,
	MAP_HDR_SIZE = 8,
	MAP_HDR_SWAPLEN = 12,
	MAP_HDR_TYPE_COUNT = 16,
	MAP_HDR_ITEM_COUNT = 20,
	MAP_HDR_BLOCK_COUNT = 24,
	MAP_HDR_ITEM_AREA_SIZE = 28,
	MAP_HDR_DATA_AREA_SIZE = 32,
};

class CMapWriter
{
public:
	int m_Version = 4; // 3: blocks stored as they are; 4: zlib streams
	char m_aSignature[4] = {'D', 'A', 'T', 'A'};
	int m_CompressionLevel = 6; // version 4 only

	// Adds a data block and returns its data index.
	int AddData(const void *pData, size_t Size);
	// Adds the text and its terminating zero as a data block.
	int AddString(const std::string &Text);
	// Adds an item; items are stored grouped by type, in ascending type order,
	// each type's items in the order they were added. Returns the item's
	// position within its type.
	int AddItem(int Type, int Id, const std::vector<int32_t> &Payload);

	// Image items (type 2): an embedded image with its name and RGBA pixel
	// blocks, or an external image with a name block only.
	void AddEmbeddedImage(const std::string &Name, uint32_t Width, uint32_t Height, const std::vector<uint8_t> &Rgba);
	// The same with its pixel block compressed at `Level` rather than at
	// m_CompressionLevel (version 4), so that one map holds blocks of
	// several levels.
	void AddEmbeddedImageAtLevel(const std::string &Name, uint32_t Width, uint32_t Height, const std::vector<uint8_t> &Rgba, int Level);
	void AddExternalImage(const std::string &Name);
	// An image item (id 0) of any words, damaged ones included: adds a name
	// block holding `Name` and a pixel block holding `Pixels`, which stand
	// for -1 in words 4 and 5. Returns the pixel block's data index.
	int AddImageWords(const std::string &Name, const std::vector<uint8_t> &Pixels, std::vector<int32_t> Words);

	// The whole container file. `pLayout`, when given, receives where each
	// section landed.
	std::vector<uint8_t> Build(CMapLayout *pLayout = nullptr) const;
	bool Save(const std::string &Path) const;

private:
	struct CItem
	{
		int m_Type;
		int m_Id;
		std::vector<int32_t> m_Payload;
	};
	std::vector<CItem> m_vItems;
	std::vector<std::vector<uint8_t>> m_vBlocks;
	std::vector<int> m_vBlockLevels; // per block; -1: m_CompressionLevel
};

// Little-endian word access on a built container.
void map_put_u32(std::vector<uint8_t> &File, size_t Offset, uint32_t Value);
uint32_t map_get_u32(const std::vector<uint8_t> &File, size_t Offset);

#endif
