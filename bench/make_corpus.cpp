// bench_make_corpus FOLDER [MAPS]: writes MAPS (default 24) version-4 maps
// into FOLDER, each with eight 1024x1024 tileset pictures and one external
// image, through the project's map writer.
#include "corpus.h"
#include "tileset.h"

#include <mapwriter.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
	if(argc < 2 || argc > 3)
	{
		fprintf(stderr, "usage: %s FOLDER [MAPS]\n", argv[0]);
		return 2;
	}
	const std::string Folder = argv[1];
	const int Maps = argc > 2 ? atoi(argv[2]) : BENCH_DEFAULT_MAPS;
	if(Maps < 1 || !bench_make_folder(Folder))
	{
		fprintf(stderr, "bench_make_corpus: bad map count or folder\n");
		return 2;
	}

	// Maps are independent; build them on all cores.
	std::atomic<int> Next(0), Failed(0);
	auto Worker = [&]() {
		for(int Map = Next++; Map < Maps; Map = Next++)
		{
			CMapWriter Writer;
			Writer.m_Version = 4;
			for(int i = 0; i < BENCH_IMAGES_PER_MAP; i++)
			{
				const std::vector<uint8_t> Pixels = bench_make_tileset(uint32_t(Map * BENCH_IMAGES_PER_MAP + i + 1));
				Writer.AddEmbeddedImage(bench_image_name(i), BENCH_TILESET_SIZE, BENCH_TILESET_SIZE, Pixels);
				if(i == 3)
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
	printf("%d maps, %d images each, in %s\n", Maps, BENCH_IMAGES_PER_MAP, Folder.c_str());
	return 0;
}
