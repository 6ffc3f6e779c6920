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
//
// bench_make_corpus FOLDER --collection LIST [MAPS]: a collection of MAPS
// (default 300) maps that share their pictures, as a folder of downloaded
// maps does: of the PNG files in LIST of at least 256x256, in an order mixed
// by a hash of their paths, the first COLLECTION_POOL are popular pictures;
// each map embeds 3 to 6 of them, drawn by a Zipf law (the k-th popular one
// with a weight of 1/k), under the same name in every map, and 1 or 2 pictures
// of its own, the next ones of the list. Every fourth map is stored at zlib
// level 9 instead of 6, so that some copies hold the same pixels in other
// bytes. Prints the maps, the pictures and how many of them are distinct.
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

// Runs `Work` on one thread per core, at most one per map, and waits for
// all of them; the workers share the maps to write between them.
template<typename FWork>
void RunOnEveryCore(const FWork &Work, int Maps)
{
	unsigned Threads = std::thread::hardware_concurrency();
	Threads = Threads == 0 ? 1 : (Threads > unsigned(Maps) ? unsigned(Maps) : Threads);
	std::vector<std::thread> vWorkers;
	for(unsigned t = 0; t < Threads; t++)
		vWorkers.emplace_back(Work);
	for(std::thread &Thread : vWorkers)
		Thread.join();
}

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

// The size of the PNG at `Path` from its header, when it is one of at least
// MIN_ART_SIZE on both sides.
bool ArtSize(const std::string &Path, uint32_t *pWidth, uint32_t *pHeight)
{
	png_image Image;
	memset(&Image, 0, sizeof(Image));
	Image.version = PNG_IMAGE_VERSION;
	if(!png_image_begin_read_from_file(&Image, Path.c_str()))
		return false;
	*pWidth = Image.width;
	*pHeight = Image.height;
	png_image_free(&Image);
	return *pWidth >= MIN_ART_SIZE && *pHeight >= MIN_ART_SIZE;
}

// The PNG paths of the list at `ListPath`, sorted; false when it cannot be read.
bool ReadPngList(const std::string &ListPath, std::vector<std::string> &vPaths)
{
	std::ifstream List(ListPath);
	for(std::string Line; std::getline(List, Line);)
	{
		if(Line.size() > 4 && Line.compare(Line.size() - 4, 4, ".png") == 0)
			vPaths.push_back(Line);
	}
	std::sort(vPaths.begin(), vPaths.end());
	return List.eof();
}

const int COLLECTION_POOL = 48;
const int COLLECTION_MAPS = 300;

// A file's name without folder and extension, as a picture name: lower-case
// letters, digits, '_' and '-' kept, the rest made '_'.
std::string PictureName(const std::string &Path)
{
	const size_t Slash = Path.rfind('/');
	std::string Name = Path.substr(Slash == std::string::npos ? 0 : Slash + 1);
	Name.resize(Name.size() - 4);
	for(char &c : Name)
	{
		if(c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
		else if(!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
			c = '_';
	}
	return Name.empty() ? "picture" : Name;
}

uint64_t NextRandom(uint64_t &State)
{
	State ^= State << 13;
	State ^= State >> 7;
	State ^= State << 17;
	return State;
}

int MakeCollection(const std::string &Folder, const std::string &ListPath, int Maps)
{
	std::vector<std::string> vPaths;
	if(Maps < 1 || !ReadPngList(ListPath, vPaths) || !bench_make_folder(Folder))
	{
		fprintf(stderr, "bench_make_corpus: bad map count, or cannot read %s or make %s\n", ListPath.c_str(), Folder.c_str());
		return 2;
	}
	// The order mixed by an FNV-1a hash of each path, so that the pool holds
	// pictures of every package; the pictures too small are left out.
	auto Hash = [](const std::string &Path) {
		uint64_t h = 1469598103934665603ull;
		for(unsigned char c : Path)
			h = (h ^ c) * 1099511628211ull;
		return h;
	};
	std::stable_sort(vPaths.begin(), vPaths.end(), [&](const std::string &a, const std::string &b) { return Hash(a) < Hash(b); });
	std::vector<std::string> vArt;
	for(const std::string &Path : vPaths)
	{
		uint32_t Width = 0, Height = 0;
		if(ArtSize(Path, &Width, &Height))
			vArt.push_back(Path);
	}
	if(vArt.size() < size_t(COLLECTION_POOL) + size_t(Maps) * 2)
	{
		fprintf(stderr, "bench_make_corpus: %zu pictures in %s, too few for %d maps\n", vArt.size(), ListPath.c_str(), Maps);
		return 1;
	}

	// What each map holds: its popular pictures by Zipf's law, then its own.
	struct CPlanned
	{
		int m_Art; // index into vArt
		std::string m_Name;
	};
	std::vector<std::vector<CPlanned>> vPlans(static_cast<size_t>(Maps));
	std::vector<std::string> vPoolNames(COLLECTION_POOL);
	for(int k = 0; k < COLLECTION_POOL; k++)
	{
		vPoolNames[k] = PictureName(vArt[k]);
		for(int j = 0; j < k; j++)
		{
			if(vPoolNames[j] == vPoolNames[k])
				vPoolNames[k] += "_" + std::to_string(k);
		}
	}
	double TotalWeight = 0;
	for(int k = 0; k < COLLECTION_POOL; k++)
		TotalWeight += 1.0 / (k + 1);
	std::vector<bool> vPoolUsed(COLLECTION_POOL, false);
	int NextOwn = COLLECTION_POOL, Pictures = 0, Distinct = 0;
	for(int m = 0; m < Maps; m++)
	{
		uint64_t State = 0x9e3779b97f4a7c15ull * uint64_t(m + 1);
		std::vector<bool> vTaken(COLLECTION_POOL, false);
		const int Popular = 3 + int(NextRandom(State) % 4), Own = 1 + int(NextRandom(State) % 2);
		for(int i = 0; i < Popular; i++)
		{
			int k = 0;
			do
			{
				double Draw = double(NextRandom(State) >> 11) / double(1ull << 53) * TotalWeight;
				for(k = 0; k + 1 < COLLECTION_POOL && Draw >= 1.0 / (k + 1); k++)
					Draw -= 1.0 / (k + 1);
			} while(vTaken[k]);
			vTaken[k] = true;
			vPlans[m].push_back({k, vPoolNames[k]});
			if(!vPoolUsed[k])
				Distinct++;
			vPoolUsed[k] = true;
		}
		for(int i = 0; i < Own; i++)
		{
			std::string Name = PictureName(vArt[NextOwn]);
			for(const CPlanned &Planned : vPlans[m])
			{
				if(Planned.m_Name == Name)
					Name += "_own";
			}
			vPlans[m].push_back({NextOwn++, Name});
			Distinct++;
		}
		Pictures += int(vPlans[m].size());
	}

	// The popular pictures are loaded once; the maps are written on all cores.
	std::vector<std::vector<uint8_t>> vPool(COLLECTION_POOL);
	std::vector<uint32_t> vPoolWidth(COLLECTION_POOL), vPoolHeight(COLLECTION_POOL);
	for(int k = 0; k < COLLECTION_POOL; k++)
	{
		if(vPoolUsed[k] && !LoadArt(vArt[k], &vPoolWidth[k], &vPoolHeight[k], vPool[k]))
		{
			fprintf(stderr, "bench_make_corpus: cannot read %s\n", vArt[k].c_str());
			return 1;
		}
	}
	std::atomic<int> Next(0), Failed(0);
	std::atomic<long long> PixelBytes(0);
	auto Worker = [&]() {
		for(int m = Next++; m < Maps; m = Next++)
		{
			CMapWriter Writer;
			Writer.m_Version = 4;
			Writer.m_CompressionLevel = m % 4 == 3 ? 9 : 6;
			for(const CPlanned &Planned : vPlans[size_t(m)])
			{
				if(Planned.m_Art < COLLECTION_POOL)
				{
					const int k = Planned.m_Art;
					Writer.AddEmbeddedImage(Planned.m_Name, vPoolWidth[k], vPoolHeight[k], vPool[k]);
					PixelBytes += (long long)vPool[k].size();
					continue;
				}
				uint32_t Width = 0, Height = 0;
				std::vector<uint8_t> Pixels;
				if(!LoadArt(vArt[size_t(Planned.m_Art)], &Width, &Height, Pixels))
				{
					Failed++;
					continue;
				}
				Writer.AddEmbeddedImage(Planned.m_Name, Width, Height, Pixels);
				PixelBytes += (long long)Pixels.size();
			}
			if(!Writer.Save(Folder + "/" + bench_map_file_name(m)))
				Failed++;
		}
	};
	RunOnEveryCore(Worker, Maps);
	if(Failed > 0)
	{
		fprintf(stderr, "bench_make_corpus: %d pictures or maps could not be written\n", int(Failed));
		return 1;
	}
	printf("maps=%d pictures=%d distinct=%d pixel_bytes=%lld\n", Maps, Pictures, Distinct, (long long)PixelBytes);
	return 0;
}

int MakeArtCorpus(const std::string &Folder, const std::string &ListPath)
{
	std::vector<std::string> vPaths;
	if(!ReadPngList(ListPath, vPaths) || !bench_make_folder(Folder))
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
	if((argc == 4 || argc == 5) && strcmp(argv[2], "--collection") == 0)
		return MakeCollection(argv[1], argv[3], argc == 5 ? atoi(argv[4]) : COLLECTION_MAPS);
	if(argc != 2 && argc != 3 && argc != 5)
	{
		fprintf(stderr, "usage: %s FOLDER [MAPS [PICTURES SIZE]] | FOLDER --pngs LIST | FOLDER --collection LIST [MAPS]\n", argv[0]);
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
	RunOnEveryCore(Worker, Maps);
	if(Failed > 0)
	{
		fprintf(stderr, "bench_make_corpus: %d maps could not be written\n", int(Failed));
		return 1;
	}
	printf("%d maps, %d images each of %dx%d, in %s\n", Maps, Pictures, Size, Size, Folder.c_str());
	return 0;
}
