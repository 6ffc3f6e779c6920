// bench_make_corpus FOLDER [MAPS [PICTURES SIZE]]: writes MAPS (default 24)
// version-4 maps into FOLDER, each with PICTURES (default 8) tileset pictures
// of SIZE x SIZE pixels (default 1024, a multiple of 64) and one external
// image, through the project's map writer. Every picture of the corpus has its
// own seed; pictures smaller than 256x256 are tiles cut from a tileset.
//
// bench_make_corpus FOLDER --pngs LIST: the same from real pictures: LIST
// holds one path a line; the PNG files among them of at least 256x256, in
// the order of their paths, are converted to 8-bit RGBA (libpng) and packed
// 8 a map, with an external image after the fourth. Prints how many maps and
// pictures it wrote.
#include "corpus.h"
#include "tileset.h"

#include <mapwriter.h>

#include <png.h>

#include <algorithm>
#include <fstream>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A picture of `Size` x `Size`. Small ones are cut from a larger tileset, the
// first tile from `Seed`'s place on with more than one colour, so that a
// corpus of small pictures holds sprites and tiles rather than empty ones.
std::vector<uint8_t> MakePicture(uint32_t Seed, int Size)
{
	const int SHEET = 4 * BENCH_TILE_SIZE;
	if(Size >= SHEET)
		return bench_make_tileset(Seed, Size);
	const std::vector<uint8_t> Sheet = bench_make_tileset(Seed, SHEET);
	const int Across = SHEET / Size;
	std::vector<uint8_t> Picture(size_t(Size) * Size * 4);
	for(int Try = 0; Try < Across * Across; Try++)
	{
		const int Tile = int((Seed + uint32_t(Try)) % uint32_t(Across * Across));
		const int X = Tile % Across * Size, Y = Tile / Across * Size;
		for(int y = 0; y < Size; y++)
			memcpy(&Picture[size_t(y) * Size * 4], &Sheet[(size_t(Y + y) * SHEET + X) * 4], size_t(Size) * 4);
		bool Varied = false;
		for(size_t i = 4; i < Picture.size() && !Varied; i += 4)
			Varied = memcmp(&Picture[i], &Picture[0], 4) != 0;
		if(Varied)
			break;
	}
	return Picture;
}

// The picture at `Path` as 8-bit RGBA, when it is a PNG of at least
// MIN_ART_SIZE on both sides.
const uint32_t MIN_ART_SIZE = 256;
bool LoadArt(const std::string &Path, uint32_t *pWidth, uint32_t *pHeight, std::vector<uint8_t> &Pixels)
{
	png_image Image;
	memset(&Image, 0, sizeof(Image));
	Image.version = PNG_IMAGE_VERSION;
	if(!png_image_begin_read_from_file(&Image, Path.c_str()))
		return false;
	if(Image.width < MIN_ART_SIZE || Image.height < MIN_ART_SIZE)
	{
		png_image_free(&Image);
		return false;
	}
	Image.format = PNG_FORMAT_RGBA;
	Pixels.assign(PNG_IMAGE_SIZE(Image), 0);
	if(!png_image_finish_read(&Image, nullptr, Pixels.data(), 0, nullptr))
	{
		png_image_free(&Image);
		return false;
	}
	*pWidth = Image.width;
	*pHeight = Image.height;
	return true;
}

int MakeArtCorpus(const std::string &Folder, const std::string &ListPath)
{
	std::ifstream List(ListPath);
	std::vector<std::string> vPaths;
	for(std::string Line; std::getline(List, Line);)
	{
		if(Line.size() > 4 && Line.compare(Line.size() - 4, 4, ".png") == 0)
			vPaths.push_back(Line);
	}
	std::sort(vPaths.begin(), vPaths.end());
	if(!List.eof() || !bench_make_folder(Folder))
	{
		fprintf(stderr, "bench_make_corpus: cannot read %s or make %s\n", ListPath.c_str(), Folder.c_str());
		return 2;
	}
	int Maps = 0, Pictures = 0, InMap = 0;
	long long PixelBytes = 0;
	CMapWriter Writer;
	auto Flush = [&]() {
		if(InMap == 0)
			return true;
		const bool Saved = Writer.Save(Folder + "/" + bench_map_file_name(Maps));
		Maps++;
		InMap = 0;
		Writer = CMapWriter();
		return Saved;
	};
	for(const std::string &Path : vPaths)
	{
		uint32_t Width = 0, Height = 0;
		std::vector<uint8_t> Pixels;
		if(!LoadArt(Path, &Width, &Height, Pixels))
			continue;
		Writer.m_Version = 4;
		Writer.AddEmbeddedImage(bench_image_name(InMap), Width, Height, Pixels);
		if(InMap == 3)
			Writer.AddExternalImage("sky");
		InMap++;
		Pictures++;
		PixelBytes += (long long)Pixels.size();
		if(InMap == BENCH_IMAGES_PER_MAP && !Flush())
			return 1;
	}
	if(!Flush() || Pictures == 0)
	{
		fprintf(stderr, "bench_make_corpus: no pictures or a map not written in %s\n", Folder.c_str());
		return 1;
	}
	printf("maps=%d pictures=%d pixel_bytes=%lld\n", Maps, Pictures, PixelBytes);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if(argc == 4 && strcmp(argv[2], "--pngs") == 0)
		return MakeArtCorpus(argv[1], argv[3]);
	if(argc != 2 && argc != 3 && argc != 5)
	{
		fprintf(stderr, "usage: %s FOLDER [MAPS [PICTURES SIZE]]\n", argv[0]);
		return 2;
	}
	const std::string Folder = argv[1];
	const int Maps = argc > 2 ? atoi(argv[2]) : BENCH_DEFAULT_MAPS;
	const int Pictures = argc > 4 ? atoi(argv[3]) : BENCH_IMAGES_PER_MAP;
	const int Size = argc > 4 ? atoi(argv[4]) : BENCH_TILESET_SIZE;
	if(Maps < 1 || Pictures < 1 || Size < BENCH_TILE_SIZE || Size % BENCH_TILE_SIZE != 0 || Size > 8192 || !bench_make_folder(Folder))
	{
		fprintf(stderr, "bench_make_corpus: bad map count, picture count, size or folder\n");
		return 2;
	}

	// Maps are independent; build them on all cores.
	std::atomic<int> Next(0), Failed(0);
	auto Worker = [&]() {
		for(int Map = Next++; Map < Maps; Map = Next++)
		{
			CMapWriter Writer;
			Writer.m_Version = 4;
			for(int i = 0; i < Pictures; i++)
			{
				const std::vector<uint8_t> Pixels = MakePicture(uint32_t(Map * Pictures + i + 1), Size);
				Writer.AddEmbeddedImage(bench_image_name(i), Size, Size, Pixels);
				if(i == 3 || (Pictures <= 3 && i == Pictures - 1))
					Writer.AddExternalImage("sky");
			}
			if(!Writer.Save(Folder + "/" + bench_map_file_name(Map)))
				Failed++;
		}
	};
	unsigned Threads = std::thread::hardware_concurrency();
	Threads = Threads == 0 ? 1 : Threads > unsigned(Maps) ? unsigned(Maps) : Threads;
	std::vector<std::thread> vWorkers;
	for(unsigned t = 0; t < Threads; t++)
		vWorkers.emplace_back(Worker);
	for(std::thread &Thread : vWorkers)
		Thread.join();
	if(Failed > 0)
	{
		fprintf(stderr, "bench_make_corpus: %d maps could not be written\n", int(Failed));
		return 1;
	}
	printf("%d maps, %d images each of %dx%d, in %s\n", Maps, Pictures, Size, Size, Folder.c_str());
	return 0;
}
