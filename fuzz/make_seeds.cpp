// Writes the seed corpus of the container fuzzers into the folder given as the
// only argument: sound containers of both versions and signatures, maps with
// several images, and damaged variants of each kind the reader must survive.
#include "mapwriter.h"
#include "support/files.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Fills Width * Height * 4 bytes with a repeatable pattern in which the seed shifts every byte, so
// equal arguments give equal pixels. With Seed 1 the bytes run 1, 14, 27, 40 and wrap at 256.
std::vector<uint8_t> Rgba(uint32_t Width, uint32_t Height, unsigned Seed)
{
	// Widening Width first makes the whole product size_t, not 32-bit arithmetic.
	std::vector<uint8_t> Pixels(size_t(Width) * Height * 4);
	for(size_t i = 0; i < Pixels.size(); i++)
		Pixels[i] = uint8_t(i * 13 + Seed);
	return Pixels;
}

// Builds the map that the sound seeds and their damaged variants start from. pSignature must point
// to at least 4 readable bytes, as exactly 4 are copied, without a terminator.
CMapWriter ImageMap(int Version, const char *pSignature)
{
	CMapWriter Writer;
	Writer.m_Version = Version;
	memcpy(Writer.m_aSignature, pSignature, 4);
	Writer.AddItem(0, 0, {1, 0, 0});
	Writer.AddEmbeddedImage("grass", 4, 3, Rgba(4, 3, 1));
	Writer.AddExternalImage("desert_main");
	Writer.AddEmbeddedImage("tiny", 1, 1, Rgba(1, 1, 2));
	Writer.AddItem(5, 1, {0, 1, 2, 3, 4});
	// Repeats type 5 with id 1 under a different payload, so a lookup by type and id meets a
	// duplicate.
	Writer.AddItem(5, 1, {9});
	Writer.AddString("");
	return Writer;
}

// Reports a failed write and returns false instead of exiting, which lets main go on with the
// remaining seeds.
bool Save(const std::string &Folder, const std::string &Name, const std::vector<uint8_t> &File)
{
	std::string Path = Folder + "/" + Name;
	if(!test_write_file(Path, File))
	{
		fprintf(stderr, "cannot write %s\n", Path.c_str());
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if(argc != 2)
	{
		fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
		return 2;
	}
	const std::string Folder = argv[1];
	std::error_code Error;
	// A folder that already exists is no error here, so the program can run again on the same
	// folder.
	std::filesystem::create_directories(Folder, Error);
	if(Error)
	{
		fprintf(stderr, "cannot create %s: %s\n", Folder.c_str(), Error.message().c_str());
		return 1;
	}
	bool Ok = true;

	Ok &= Save(Folder, "empty_v4.map", CMapWriter().Build());
	for(int Version : {3, 4})
	{
		const std::string V = "v" + std::to_string(Version);
		Ok &= Save(Folder, V + "_images_DATA.map", ImageMap(Version, "DATA").Build());
		Ok &= Save(Folder, V + "_images_ATAD.map", ImageMap(Version, "ATAD").Build());

		CMapLayout Layout;
		// Build also fills Layout with the positions inside Sound. The patches below capture it by
		// reference and hold only for unmodified copies of these bytes.
		const std::vector<uint8_t> Sound = ImageMap(Version, "DATA").Build(&Layout);
		struct CVariant
		{
			const char *m_pName;
			std::function<void(std::vector<uint8_t> &)> m_Patch;
		};
		// Table entries are 4 bytes wide: m_ItemOffsets + 4 is the second offset, + 8 the third.
		// Read as a signed number, 0xFFFFFFF0 is -16.
		const CVariant aVariants[] = {
			{"cut_in_tables", [&](std::vector<uint8_t> &File) { File.resize(Layout.m_ItemOffsets + 2); }},
			{"cut_in_data", [&](std::vector<uint8_t> &File) { File.resize(Layout.m_vBlockPos[1] + 3); }},
			{"negative_item_offset", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_ItemOffsets + 4, 0xFFFFFFF0); }},
			{"item_offsets_out_of_order", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_ItemOffsets + 8, 2); }},
			{"type_range_too_long", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_TypeTable + 20, 1000); }},
			{"type_start_negative", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_TypeTable + 16, 0x80000000); }},
			{"block_offsets_decreasing", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_BlockOffsets + 8, 1); }},
			{"block_offset_past_data", [&](std::vector<uint8_t> &File) { map_put_u32(File, Layout.m_BlockOffsets + 4, 0x7FFFFFFF); }},
			{"data_size_past_file", [&](std::vector<uint8_t> &File) { map_put_u32(File, MAP_HDR_DATA_AREA_SIZE, 0x7FFFFFFF); }},
			{"huge_counts", [&](std::vector<uint8_t> &File) { map_put_u32(File, MAP_HDR_ITEM_COUNT, 0x40000000); }},
			{"trailing_bytes", [&](std::vector<uint8_t> &File) { File.insert(File.end(), 17, 0xAB); }},
		};
		for(const CVariant &Variant : aVariants)
		{
			// A fresh copy each time keeps one variant's damage out of the next.
			std::vector<uint8_t> File = Sound;
			Variant.m_Patch(File);
			Ok &= Save(Folder, V + "_" + Variant.m_pName + ".map", File);
		}
		if(Version == 4)
		{
			std::vector<uint8_t> File = Sound;
			// Raises the second block's declared size by one, leaving its stored bytes untouched.
			map_put_u32(File, Layout.m_UnpackedSizes + 4, map_get_u32(File, Layout.m_UnpackedSizes + 4) + 1);
			Ok &= Save(Folder, "v4_unpacked_size_wrong.map", File);
			File = Sound;
			// 0x7FFFFFFF is the largest signed 32-bit value, so the size is huge without being
			// negative.
			map_put_u32(File, Layout.m_UnpackedSizes, 0x7FFFFFFF);
			Ok &= Save(Folder, "v4_unpacked_size_huge.map", File);
			File = Sound;
			// XOR with a nonzero value always changes the byte. It sits halfway into the second
			// block's stored bytes, so the tables stay intact.
			File[Layout.m_vBlockPos[1] + Layout.m_vBlockStoredSize[1] / 2] ^= 0x5A;
			Ok &= Save(Folder, "v4_stream_damaged.map", File);
		}
	}
	// One failed write is enough for exit code 1, even when later seeds were saved.
	return Ok ? 0 : 1;
}
