// Shared parts of the benchmark programs; see corpus.h.
#include "corpus.h"

#include <zlib.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{

// Picture names repeat across maps by position; bench_image_name wraps an index into this table.
const char *const s_apImageNames[BENCH_IMAGES_PER_MAP] = {
	"ground", "cave", "ice", "sand", "forest", "stone", "props", "ruins"};

// Builds the value byte by byte, lowest first, so neither the host's byte order nor the alignment
// of p matters. Bytes 24 00 00 00 in hex give 36.
uint32_t GetU32(const uint8_t *p)
{
	return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Keeps the bit pattern but reads it as signed, so FF FF FF FF becomes -1 and the negative checks
// in Open can reject it.
int32_t GetI32(const uint8_t *p)
{
	return int32_t(GetU32(p));
}

} // namespace

// The remainder picks the name and the quotient becomes a suffix, which keeps names distinct past
// the first round. With eight names, index 2 gives "ice" and index 10 gives "ice_1".
std::string bench_image_name(int Index)
{
	std::string Name = s_apImageNames[Index % BENCH_IMAGES_PER_MAP];
	if(Index >= BENCH_IMAGES_PER_MAP)
		Name += "_" + std::to_string(Index / BENCH_IMAGES_PER_MAP);
	return Name;
}

std::string bench_map_file_name(int Map)
{
	char aName[64];
	snprintf(aName, sizeof(aName), "tileset_%02d.map", Map);
	return aName;
}

CBenchMap::~CBenchMap()
{
	if(m_pFile)
		fclose(m_pFile);
}

// Must succeed before blocks are loaded. On failure it returns false with the reason in m_Error.
// The file stays open afterwards because LoadBlock reads from it on demand; the destructor closes
// it.
bool CBenchMap::Open(const std::string &Path)
{
	m_pFile = fopen(Path.c_str(), "rb");
	if(!m_pFile)
	{
		m_Error = "cannot open " + Path;
		return false;
	}

	// Checksum pass over the whole file.
	std::vector<uint8_t> Chunk(65536);
	// Each chunk continues from the previous checksum, so the result equals one crc32 call over
	// the whole file. The byte count gathered alongside later bounds the sizes claimed by the
	// header.
	uLong Crc = crc32(0L, Z_NULL, 0);
	m_FileSize = 0;
	for(;;)
	{
		const size_t Got = fread(Chunk.data(), 1, Chunk.size(), m_pFile);
		if(Got == 0)
			break;
		Crc = crc32(Crc, Chunk.data(), uInt(Got));
		m_FileSize += (long long)Got;
	}
	m_Crc = uint32_t(Crc);

	uint8_t aHeader[36];
	// The checksum pass left the position at the end, so rewind before parsing.
	if(fseek(m_pFile, 0, SEEK_SET) != 0 || fread(aHeader, 1, sizeof(aHeader), m_pFile) != sizeof(aHeader))
	{
		m_Error = "short header";
		return false;
	}
	if(memcmp(aHeader, "DATA", 4) != 0 && memcmp(aHeader, "ATAD", 4) != 0)
	{
		m_Error = "not a container";
		return false;
	}
	m_Version = GetI32(aHeader + 4);
	// The counts are widened to 64 bits so that the products in the table size cannot overflow.
	const long long TypeCount = GetI32(aHeader + 16);
	const long long ItemCount = GetI32(aHeader + 20);
	const long long BlockCount = GetI32(aHeader + 24);
	const long long ItemAreaSize = GetI32(aHeader + 28);
	m_DataAreaSize = GetI32(aHeader + 32);
	if((m_Version != 3 && m_Version != 4) || TypeCount < 0 || ItemCount < 0 || BlockCount < 0 || ItemAreaSize < 0 || m_DataAreaSize < 0)
	{
		m_Error = "bad header";
		return false;
	}
	// A type entry takes 12 bytes, an item or block offset 4, and version 4 adds 4 more per block
	// for unpacked sizes. For version 4 with 2 types, 3 items, 5 blocks and 100 item bytes that is
	// 24 + 12 + 40 + 100 = 176, so data starts at 212.
	const long long TableSize = 12 * TypeCount + 4 * ItemCount + 4 * BlockCount * (m_Version == 4 ? 2 : 1) + ItemAreaSize;
	m_DataAreaPos = 36 + TableSize;
	// Checked before the allocation below, so a false count cannot request more memory than the
	// file has bytes.
	if(m_DataAreaPos + m_DataAreaSize > m_FileSize)
	{
		m_Error = "file shorter than its tables and data";
		return false;
	}
	std::vector<uint8_t> Tables((size_t)TableSize);
	if(TableSize > 0 && fread(Tables.data(), 1, Tables.size(), m_pFile) != Tables.size())
	{
		m_Error = "short tables";
		return false;
	}

	const uint8_t *pTypes = Tables.data();
	const uint8_t *pItemOffsets = pTypes + 12 * TypeCount;
	const uint8_t *pBlockOffsets = pItemOffsets + 4 * ItemCount;
	const uint8_t *pUnpacked = pBlockOffsets + 4 * BlockCount;
	const uint8_t *pItemArea = pUnpacked + (m_Version == 4 ? 4 * BlockCount : 0);
	m_vBlockOffsets.resize(size_t(BlockCount));
	m_vUnpackedSizes.resize(size_t(BlockCount));
	for(long long i = 0; i < BlockCount; i++)
	{
		m_vBlockOffsets[size_t(i)] = GetI32(pBlockOffsets + 4 * i);
		// Version 3 has no size table; -1 marks that, and BlockSize uses the offsets instead.
		m_vUnpackedSizes[size_t(i)] = m_Version == 4 ? GetI32(pUnpacked + 4 * i) : -1;
		// A block ends where the next begins, the last one at the end of the data area. Offsets 0,
		// 40, 100 in an area of 130 give sizes 40, 60 and 30. Rejecting descending offsets here
		// keeps the subtraction in ReadStored from going negative.
		const long long End = i + 1 < BlockCount ? GetI32(pBlockOffsets + 4 * (i + 1)) : m_DataAreaSize;
		if(m_vBlockOffsets[size_t(i)] < 0 || End < m_vBlockOffsets[size_t(i)] || End > m_DataAreaSize)
		{
			m_Error = "bad block offsets";
			return false;
		}
	}

	// Image items and their names.
	for(long long t = 0; t < TypeCount; t++)
	{
		if(GetI32(pTypes + 12 * t) != 2)
			continue;
		const long long First = GetI32(pTypes + 12 * t + 4), Num = GetI32(pTypes + 12 * t + 8);
		if(First < 0 || Num < 0 || First + Num > ItemCount)
		{
			m_Error = "bad type range";
			return false;
		}
		for(long long i = First; i < First + Num; i++)
		{
			const long long Offset = GetI32(pItemOffsets + 4 * i);
			// The 8 bytes are skipped ahead of the payload, and 24 covers the last field read, at
			// payload offset 20. An item area of 100 bytes allows offsets up to 68.
			if(Offset < 0 || Offset + 8 + 24 > ItemAreaSize)
			{
				m_Error = "bad image item";
				return false;
			}
			const uint8_t *pPayload = pItemArea + Offset + 8;
			CBenchImage Image;
			Image.m_Width = GetU32(pPayload + 4);
			Image.m_Height = GetU32(pPayload + 8);
			Image.m_External = GetI32(pPayload + 12) != 0;
			Image.m_PixelIndex = GetI32(pPayload + 20);
			std::vector<uint8_t> Name;
			// The block tables must already be filled, since LoadBlock depends on them. The
			// terminating zero is required because the name is then read as a C string.
			if(!LoadBlock(GetI32(pPayload + 16), Name) || std::find(Name.begin(), Name.end(), 0) == Name.end())
			{
				m_Error = "bad image name";
				return false;
			}
			Image.m_Name = reinterpret_cast<const char *>(Name.data());
			m_vImages.push_back(Image);
		}
		// Only the first type entry with this id is used.
		break;
	}
	return true;
}

// Gives the size after loading: the recorded one for version 4, the stored length for version 3.
// An index out of range yields -1.
long long CBenchMap::BlockSize(int Index) const
{
	if(Index < 0 || size_t(Index) >= m_vBlockOffsets.size())
		return -1;
	if(m_Version == 4)
		return m_vUnpackedSizes[size_t(Index)];
	const long long End = size_t(Index) + 1 < m_vBlockOffsets.size() ? m_vBlockOffsets[size_t(Index) + 1] : m_DataAreaSize;
	return End - m_vBlockOffsets[size_t(Index)];
}

// Fetches the bytes as they lie in the file. The index is not checked here; LoadBlock does that
// first through BlockSize.
bool CBenchMap::ReadStored(int Index, std::vector<uint8_t> &Out)
{
	const long long End = size_t(Index) + 1 < m_vBlockOffsets.size() ? m_vBlockOffsets[size_t(Index) + 1] : m_DataAreaSize;
	Out.resize(size_t(End - m_vBlockOffsets[size_t(Index)]));
	if(fseek(m_pFile, long(m_DataAreaPos + m_vBlockOffsets[size_t(Index)]), SEEK_SET) != 0)
		return false;
	return Out.empty() || fread(Out.data(), 1, Out.size(), m_pFile) == Out.size();
}

// Version 3 blocks are returned as stored, version 4 blocks are inflated through m_vScratch. That
// buffer and the file position are shared, so calls on one object must not overlap.
bool CBenchMap::LoadBlock(int Index, std::vector<uint8_t> &Out)
{
	const long long Size = BlockSize(Index);
	if(Size < 0)
		return false;
	if(m_Version == 3)
		return ReadStored(Index, Out);
	if(!ReadStored(Index, m_vScratch))
		return false;
	Out.resize(size_t(Size));
	uLongf Length = uLongf(Size);
	static Bytef s_Spare;
	// An empty vector may return a null pointer, so a spare byte serves as the destination for a
	// block of size zero.
	if(uncompress(Out.empty() ? &s_Spare : Out.data(), &Length, m_vScratch.data(), uLong(m_vScratch.size())) != Z_OK)
		return false;
	// Output longer than recorded already fails in uncompress; this catches output that is
	// shorter.
	return Length == uLongf(Size);
}

bool bench_plain_png(const uint8_t *pRgba, uint32_t Width, uint32_t Height, std::vector<uint8_t> &Png)
{
	const size_t Row = size_t(Width) * 4;
	// Each row gets one leading filter byte. A 2 x 3 picture has 8-byte rows, so 27 bytes in
	// total, with row 1 starting at 9.
	std::vector<uint8_t> Filtered((Row + 1) * Height);
	for(uint32_t y = 0; y < Height; y++)
	{
		Filtered[y * (Row + 1)] = 0; // filter type None
		memcpy(&Filtered[y * (Row + 1) + 1], pRgba + y * Row, Row);
	}
	// Compressed goes in as the buffer capacity and comes back as the used length, to which Idat
	// is then trimmed.
	uLongf Compressed = compressBound(uLong(Filtered.size()));
	std::vector<uint8_t> Idat(Compressed);
	if(compress2(Idat.data(), &Compressed, Filtered.data(), uLong(Filtered.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
		return false;
	Idat.resize(Compressed);

	Png.clear();
	static const uint8_t s_aSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
	Png.insert(Png.end(), s_aSignature, s_aSignature + 8);
	// PNG stores numbers highest byte first, the reverse of GetU32.
	auto put_u32 = [&Png](uint32_t v) {
		const uint8_t a[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
		Png.insert(Png.end(), a, a + 4);
	};
	auto put_chunk = [&](const char *pType, const uint8_t *pData, size_t Size) {
		put_u32(uint32_t(Size));
		// Taken after the length is written, because a chunk's CRC covers its type and data but
		// not its length.
		const size_t Start = Png.size();
		Png.insert(Png.end(), pType, pType + 4);
		if(Size > 0)
			Png.insert(Png.end(), pData, pData + Size);
		put_u32(uint32_t(crc32(0L, &Png[Start], uInt(Png.size() - Start))));
	};
	// The last five bytes mean 8 bits per channel, RGBA colour, and the standard compression,
	// filter and no interlacing.
	const uint8_t aHeader[13] = {
		uint8_t(Width >> 24), uint8_t(Width >> 16), uint8_t(Width >> 8), uint8_t(Width),
		uint8_t(Height >> 24), uint8_t(Height >> 16), uint8_t(Height >> 8), uint8_t(Height),
		8, 6, 0, 0, 0};
	put_chunk("IHDR", aHeader, sizeof(aHeader));
	put_chunk("IDAT", Idat.data(), Idat.size());
	put_chunk("IEND", nullptr, 0);
	return true;
}

// A failure does not stop the run: an unreadable map counts once in m_Failed and a failed picture
// once each. Write returns the bytes written, or a negative value on failure, and receives
// m_WorkSeconds to update.
CBenchTotals bench_walk_corpus(const std::string &Folder, const std::vector<std::string> &vMaps, const char *pExtension, BENCH_WRITE_IMAGE Write)
{
	CBenchTotals Totals;
	bench_make_folder(Folder);
	std::vector<uint8_t> Pixels;
	for(const std::string &Path : vMaps)
	{
		CBenchMap Map;
		if(!Map.Open(Path))
		{
			fprintf(stderr, "%s: %s\n", Path.c_str(), Map.m_Error.c_str());
			Totals.m_Failed++;
			continue;
		}
		const std::string MapFolder = Folder + "/" + bench_strip_extension(bench_base_name(Path));
		bench_make_folder(MapFolder);
		for(const CBenchImage &Image : Map.m_vImages)
		{
			if(Image.m_External)
				continue;
			// The 4ull factor makes the product 64-bit; 32768 x 32768 needs 4294967296 bytes,
			// which would wrap to 0 in 32 bits.
			const unsigned long long Need = 4ull * Image.m_Width * Image.m_Height;
			long long Written = -1;
			// Zero-sized pictures and blocks that are too short leave Written at -1; surplus bytes
			// are tolerated.
			if(Map.LoadBlock(Image.m_PixelIndex, Pixels) && Need > 0 && Pixels.size() >= Need)
				Written = Write(MapFolder + "/" + Image.m_Name + pExtension, Image, Pixels, &Totals.m_WorkSeconds);
			if(Written < 0)
			{
				fprintf(stderr, "%s: picture %s failed\n", Path.c_str(), Image.m_Name.c_str());
				Totals.m_Failed++;
				continue;
			}
			Totals.m_Images++;
			Totals.m_PixelBytes += (long long)Need;
			Totals.m_OutBytes += Written;
		}
	}
	return Totals;
}

void bench_print_totals(const CBenchTotals &Totals)
{
	printf("images=%lld pixel_bytes=%lld out_bytes=%lld work_seconds=%.6f failed=%d\n", Totals.m_Images, Totals.m_PixelBytes, Totals.m_OutBytes, Totals.m_WorkSeconds, Totals.m_Failed);
}

// The steady clock never steps backwards, but its starting point is arbitrary, so only differences
// between two calls mean anything.
double bench_now_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool bench_write_file(const std::string &Path, const void *pData, size_t Size)
{
	FILE *pFile = fopen(Path.c_str(), "wb");
	if(!pFile)
		return false;
	const bool Written = Size == 0 || fwrite(pData, 1, Size, pFile) == Size;
	// Closing flushes buffered data, so a write error may first appear here. It runs even after a
	// failed write, to release the handle.
	const bool Closed = fclose(pFile) == 0;
	return Written && Closed;
}

bool bench_make_folder(const std::string &Path)
{
	// An existing path counts as success, so reruns work. Parent folders are not created.
	return mkdir(Path.c_str(), 0777) == 0 || errno == EEXIST;
}

std::string bench_base_name(const std::string &Path)
{
	const size_t Slash = Path.find_last_of('/');
	return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string bench_strip_extension(const std::string &Name)
{
	// Only the last dot counts: "a.b.map" becomes "a.b". Pass a base name, since a dot in a folder
	// name would match too.
	const size_t Dot = Name.find_last_of('.');
	return Dot == std::string::npos ? Name : Name.substr(0, Dot);
}
