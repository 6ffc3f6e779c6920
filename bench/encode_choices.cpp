// bench_encode_choices [--images N] [--filter F]... [MAP...]: how fast and how
// small the PNG encoder's output is for every row filter (or only the filters
// F given: 0 none, 1 sub, 2 up, 3 avg, 4 paeth, -1 stb's per-row choice by the
// least sum, -2 the tool's per-row choice, png_filter.h) and every deflate
// engine and level, on the corpus pictures (the first N embedded pictures of
// the given maps, or N freshly painted tileset pictures when no map is given).
// The encoder is the tool's: stb_image_write's in-memory PNG, its deflate and
// CRC replaced.
#include "corpus.h"
#include "tileset.h"

#include <pictorake/png_filter.h>

#include <zlib.h>
#if defined(PICTORAKE_WITH_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

enum
{
	ENGINE_ZLIB,
	ENGINE_ZLIB_RLE, // zlib with the run-length strategy
	ENGINE_ZLIB_FILTERED, // zlib with the strategy meant for filtered image data
	ENGINE_LIBDEFLATE,
};

struct CEngine
{
	int m_Kind;
	int m_Level;
};

CEngine g_Engine = {ENGINE_ZLIB, 6};

// The filter number that stands for the tool's own per-row choice.
const int FILTER_TOOL = -2;

// The picture being encoded with the tool's choice: stb hands the deflate hook
// unfiltered rows, which the hook filters as the tool's PNG writer does.
struct CToolRows
{
	const unsigned char *m_pPixels = nullptr;
	size_t m_RowBytes = 0;
	size_t m_Height = 0;
};
CToolRows g_ToolRows;

unsigned char *ZlibStream(const unsigned char *pData, int Size, int Level, int Strategy, int *pOutSize)
{
	z_stream Stream = {};
	if(deflateInit2(&Stream, Level, Z_DEFLATED, 15, 8, Strategy) != Z_OK)
		return nullptr;
	const uLong Bound = deflateBound(&Stream, uLong(Size));
	unsigned char *pOut = static_cast<unsigned char *>(malloc(Bound));
	if(!pOut)
	{
		deflateEnd(&Stream);
		return nullptr;
	}
	Stream.next_in = const_cast<Bytef *>(pData);
	Stream.avail_in = uInt(Size);
	Stream.next_out = pOut;
	Stream.avail_out = uInt(Bound);
	const int Status = deflate(&Stream, Z_FINISH);
	*pOutSize = int(Stream.total_out);
	deflateEnd(&Stream);
	if(Status != Z_STREAM_END)
	{
		free(pOut);
		return nullptr;
	}
	return pOut;
}

unsigned char *choice_compress(unsigned char *pData, int Size, int *pOutSize, int)
{
	if(g_ToolRows.m_pPixels && !png_filter_rows(g_ToolRows.m_pPixels, g_ToolRows.m_RowBytes, g_ToolRows.m_Height, pData))
		return nullptr;
	switch(g_Engine.m_Kind)
	{
	case ENGINE_ZLIB: return ZlibStream(pData, Size, g_Engine.m_Level, Z_DEFAULT_STRATEGY, pOutSize);
	case ENGINE_ZLIB_RLE: return ZlibStream(pData, Size, g_Engine.m_Level, Z_RLE, pOutSize);
	case ENGINE_ZLIB_FILTERED: return ZlibStream(pData, Size, g_Engine.m_Level, Z_FILTERED, pOutSize);
	default: break;
	}
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	libdeflate_compressor *pCompressor = libdeflate_alloc_compressor(g_Engine.m_Level);
	if(!pCompressor)
		return nullptr;
	const size_t Bound = libdeflate_zlib_compress_bound(pCompressor, size_t(Size));
	unsigned char *pOut = static_cast<unsigned char *>(malloc(Bound));
	const size_t Written = pOut ? libdeflate_zlib_compress(pCompressor, pData, size_t(Size), pOut, Bound) : 0;
	libdeflate_free_compressor(pCompressor);
	if(Written == 0)
	{
		free(pOut);
		return nullptr;
	}
	*pOutSize = int(Written);
	return pOut;
#else
	return nullptr;
#endif
}

unsigned int choice_crc32(unsigned char *pBuffer, int Length)
{
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	if(g_Engine.m_Kind == ENGINE_LIBDEFLATE)
		return libdeflate_crc32(0, pBuffer, size_t(Length));
#endif
	return unsigned(crc32(0L, pBuffer, uInt(Length)));
}

} // namespace

#define STBIW_ZLIB_COMPRESS choice_compress
#define STBIW_CRC32 choice_crc32
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace
{

struct CPicture
{
	uint32_t m_Width, m_Height;
	std::vector<uint8_t> m_Pixels;
};

struct CResult
{
	double m_Seconds = 0;
	long long m_Bytes = 0;
	bool m_Ok = true;
};

CResult EncodeAll(const std::vector<CPicture> &vPictures, int Filter, const CEngine &Engine)
{
	g_Engine = Engine;
	stbi_write_force_png_filter = Filter == FILTER_TOOL ? 0 : Filter;
	CResult Result;
	for(const CPicture &Picture : vPictures)
	{
		int Length = 0;
		if(Filter == FILTER_TOOL)
			g_ToolRows = {Picture.m_Pixels.data(), size_t(Picture.m_Width) * 4, Picture.m_Height};
		const double Start = bench_now_seconds();
		unsigned char *pPng = stbi_write_png_to_mem(Picture.m_Pixels.data(), int(Picture.m_Width * 4), int(Picture.m_Width), int(Picture.m_Height), 4, &Length);
		Result.m_Seconds += bench_now_seconds() - Start;
		g_ToolRows = {};
		if(!pPng)
			Result.m_Ok = false;
		Result.m_Bytes += Length;
		STBIW_FREE(pPng);
	}
	return Result;
}

const char *FilterName(int Filter)
{
	static const char *const s_apNames[] = {"none", "sub", "up", "avg", "paeth"};
	if(Filter == FILTER_TOOL)
		return "tool";
	return Filter < 0 ? "adaptive" : s_apNames[Filter];
}

const char *EngineName(int Kind)
{
	switch(Kind)
	{
	case ENGINE_ZLIB: return "zlib";
	case ENGINE_ZLIB_RLE: return "zlib-rle";
	case ENGINE_ZLIB_FILTERED: return "zlib-filtered";
	default: return "libdeflate";
	}
}

} // namespace

int main(int argc, char **argv)
{
	int Wanted = 16;
	std::vector<int> vFilters;
	std::vector<std::string> vMaps;
	for(int i = 1; i < argc; i++)
	{
		if(strcmp(argv[i], "--images") == 0 && i + 1 < argc)
			Wanted = atoi(argv[++i]);
		else if(strcmp(argv[i], "--filter") == 0 && i + 1 < argc)
			vFilters.push_back(atoi(argv[++i]));
		else if(argv[i][0] == '-')
		{
			fprintf(stderr, "usage: %s [--images N] [--filter F]... [MAP...]\n", argv[0]);
			return 2;
		}
		else
			vMaps.push_back(argv[i]);
	}
	if(Wanted < 1)
		Wanted = 1;
	if(vFilters.empty())
		vFilters = {0, 1, 2, 3, 4, -1, FILTER_TOOL};

	std::vector<CPicture> vPictures;
	for(const std::string &Path : vMaps)
	{
		CBenchMap Map;
		if(!Map.Open(Path))
		{
			fprintf(stderr, "%s: %s\n", Path.c_str(), Map.m_Error.c_str());
			return 1;
		}
		for(const CBenchImage &Image : Map.m_vImages)
		{
			if(Image.m_External || int(vPictures.size()) >= Wanted)
				continue;
			CPicture Picture = {Image.m_Width, Image.m_Height, {}};
			if(!Map.LoadBlock(Image.m_PixelIndex, Picture.m_Pixels))
			{
				fprintf(stderr, "%s: picture %s does not load\n", Path.c_str(), Image.m_Name.c_str());
				return 1;
			}
			vPictures.push_back(std::move(Picture));
		}
	}
	for(uint32_t Seed = 1; int(vPictures.size()) < Wanted; Seed++)
		vPictures.push_back({BENCH_TILESET_SIZE, BENCH_TILESET_SIZE, bench_make_tileset(Seed)});
	const double Count = double(vPictures.size());

	// The reference: the plain encoding, unfiltered rows at zlib's default level.
	CResult Plain;
	for(const CPicture &Picture : vPictures)
	{
		std::vector<uint8_t> Png;
		const double Start = bench_now_seconds();
		bench_plain_png(Picture.m_Pixels.data(), Picture.m_Width, Picture.m_Height, Png);
		Plain.m_Seconds += bench_now_seconds() - Start;
		Plain.m_Bytes += (long long)Png.size();
	}
	printf("%d pictures of %ux%u; plain encoding: %.1f ms and %.1f KB per picture\n\n", int(Count), vPictures[0].m_Width, vPictures[0].m_Height,
		Plain.m_Seconds * 1000 / Count, Plain.m_Bytes / 1024.0 / Count);
	printf("%-9s %-14s %5s %9s %9s %9s %9s\n", "filter", "engine", "level", "ms/pic", "KB/pic", "speed-up", "size");

	std::vector<CEngine> vEngines;
	for(int Level : {1, 2, 3, 4, 5, 6, 9})
		vEngines.push_back({ENGINE_ZLIB, Level});
	vEngines.push_back({ENGINE_ZLIB_RLE, 1});
	for(int Level : {1, 3, 4, 5, 6})
		vEngines.push_back({ENGINE_ZLIB_FILTERED, Level});
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	for(int Level : {1, 2, 3, 4, 5, 6, 7, 9})
		vEngines.push_back({ENGINE_LIBDEFLATE, Level});
#endif
	for(int Filter : vFilters)
	{
		for(const CEngine &Engine : vEngines)
		{
			const CResult Result = EncodeAll(vPictures, Filter, Engine);
			const double SpeedUp = Plain.m_Seconds / Result.m_Seconds;
			const double Size = double(Result.m_Bytes) / double(Plain.m_Bytes);
			printf("%-9s %-14s %5d %9.1f %9.1f %8.2fx %8.3fx%s%s\n", FilterName(Filter), EngineName(Engine.m_Kind), Engine.m_Level,
				Result.m_Seconds * 1000 / Count, Result.m_Bytes / 1024.0 / Count, SpeedUp, Size,
				SpeedUp >= 2.5 && Size <= 0.9 ? "  meets both" : "", Result.m_Ok ? "" : "  (FAILED)");
			fflush(stdout);
		}
		printf("\n");
	}
	return 0;
}
