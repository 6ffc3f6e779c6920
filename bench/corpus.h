// What the benchmark programs share: the corpus's map and image names, a plain
// reader of the container (the floor's way: checksum pass in 65,536-byte
// chunks with zlib crc32, the tables in one read, each pixel block inflated
// with zlib uncompress), the plain PNG encoding, timing, and file utilities.
// It trusts only what it checks and stops at the first fault; the corpus is
// the project's own.
#ifndef BENCH_CORPUS_H
#define BENCH_CORPUS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum
{
	BENCH_IMAGES_PER_MAP = 8,
	BENCH_DEFAULT_MAPS = 24,
};

// Image names of a corpus map, in item order: "ground", "cave", ... for the
// first eight, then the same with a number ("ground_1", ...).
std::string bench_image_name(int Index);
// "tileset_07.map" for map 7.
std::string bench_map_file_name(int Map);

struct CBenchImage
{
	std::string m_Name;
	uint32_t m_Width = 0;
	uint32_t m_Height = 0;
	bool m_External = false;
	int m_PixelIndex = -1;
};

// One map opened the floor's way. Blocks are read on demand from the open file.
class CBenchMap
{
public:
	CBenchMap() = default;
	~CBenchMap();
	CBenchMap(const CBenchMap &) = delete;
	CBenchMap &operator=(const CBenchMap &) = delete;

	// Checksums the whole file, reads the header and tables, and takes every
	// image item with its name. False on any fault; m_Error then says which.
	bool Open(const std::string &Path);
	// Inflates (version 4) or reads (version 3) block `Index` into `Out`,
	// which is sized to the block's unpacked size. False unless the whole
	// block loads to exactly that size.
	bool LoadBlock(int Index, std::vector<uint8_t> &Out);
	// Unpacked size of block `Index`, or -1.
	long long BlockSize(int Index) const;

	std::vector<CBenchImage> m_vImages;
	uint32_t m_Crc = 0;
	std::string m_Error;

private:
	FILE *m_pFile = nullptr;
	int m_Version = 0;
	long long m_FileSize = 0;
	long long m_DataAreaPos = 0;
	long long m_DataAreaSize = 0;
	std::vector<int32_t> m_vBlockOffsets;
	std::vector<int32_t> m_vUnpackedSizes;
	std::vector<uint8_t> m_vScratch;

	bool ReadStored(int Index, std::vector<uint8_t> &Out);
};

// The plain encoding: 8-bit RGBA, every row unfiltered, one IDAT chunk
// deflated with zlib's default level.
bool bench_plain_png(const uint8_t *pRgba, uint32_t Width, uint32_t Height, std::vector<uint8_t> &Png);

// What a pass over the corpus did. m_WorkSeconds is the time spent in the
// pass's own step for each picture (nothing for the floor, the encoding for
// the plain pass).
struct CBenchTotals
{
	long long m_Images = 0;
	long long m_PixelBytes = 0;
	long long m_OutBytes = 0;
	double m_WorkSeconds = 0;
	int m_Failed = 0;
};

// The floor's pass and the plain pass: opens each map the floor's way, loads
// the pixel block of every embedded picture and hands it to `Write`, which
// puts the picture into `Folder`/<map name>/<picture name><extension> and
// returns the bytes written, or -1 on failure.
typedef long long (*BENCH_WRITE_IMAGE)(const std::string &Path, const CBenchImage &Image, const std::vector<uint8_t> &Pixels, double *pWorkSeconds);
CBenchTotals bench_walk_corpus(const std::string &Folder, const std::vector<std::string> &vMaps, const char *pExtension, BENCH_WRITE_IMAGE Write);
// One line for bench_run to read.
void bench_print_totals(const CBenchTotals &Totals);

double bench_now_seconds();
// Writes the whole buffer; false on any short write or close failure.
bool bench_write_file(const std::string &Path, const void *pData, size_t Size);
bool bench_make_folder(const std::string &Path);
// The last path component.
std::string bench_base_name(const std::string &Path);
// The name without its last extension.
std::string bench_strip_extension(const std::string &Name);

#endif
