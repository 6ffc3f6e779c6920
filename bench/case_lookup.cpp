// The exact-case check at archive scale: maps taken from one large folder.
// Makes a folder of many files, opens a share of them for reading as a run
// over those maps would, and prints the time taken and how many times the
// folder was listed, beside the time one listing of the folder takes.
//
//   bench_case_lookup [files in the folder] [files opened]   (40000 5000)
#include <base/system.h>
#include <platform/posix_internal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace
{

double SecondsSince(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string map_name(int index)
{
	return "map-" + std::to_string(index) + ".map";
}

} // namespace

int main(int argc, char **argv)
{
	const int num_files = argc > 1 ? atoi(argv[1]) : 40000;
	const int num_opened = argc > 2 ? atoi(argv[2]) : 5000;
	if(num_files <= 0 || num_opened <= 0 || num_opened > num_files)
	{
		fprintf(stderr, "usage: %s [files in the folder] [files opened, at most the first]\n", argv[0]);
		return 2;
	}

	std::random_device random;
	const fs::path folder = fs::temp_directory_path() / ("pictorake-case-lookup-" + std::to_string(random()));
	fs::create_directory(folder);
	for(int i = 0; i < num_files; i++)
		std::ofstream(folder / map_name(i)).put('m');

	// Every step'th file, so the opens spread over the folder.
	const int step = num_files / num_opened;
	const unsigned long listings_before = posix_internal::folder_listing_count();
	int opened = 0;
	auto start = std::chrono::steady_clock::now();
	for(int i = 0; i < num_opened; i++)
	{
		io_handle file = io_open((folder / map_name(i * step)).c_str(), IO_MODE_READ);
		if(file)
		{
			opened++;
			io_close(file);
		}
	}
	const double open_time = SecondsSince(start);
	const unsigned long listings = posix_internal::folder_listing_count() - listings_before;

	// A name that is not there makes the lookup list the folder again, as
	// every open did before listings were kept: the cost of one listing.
	const int num_misses = 100;
	const unsigned long misses_before = posix_internal::folder_listing_count();
	start = std::chrono::steady_clock::now();
	for(int i = 0; i < num_misses; i++)
	{
		io_handle file = io_open((folder / ("missing-" + std::to_string(i) + ".map")).c_str(), IO_MODE_READ);
		if(file)
			io_close(file);
	}
	const double miss_time = SecondsSince(start);
	const unsigned long miss_listings = posix_internal::folder_listing_count() - misses_before;
	const double one_listing = miss_listings ? miss_time / double(miss_listings) : 0.0;

	printf("folder of %d files, %d opened (%d succeeded)\n", num_files, num_opened, opened);
	printf("opening: %.3f s, %lu folder listing(s)\n", open_time, listings);
	printf("%d names not there: %.3f s, %lu listing(s), %.4f s per listing;\n", num_misses, miss_time, miss_listings, one_listing);
	printf("listing once per open would take about %.1f s for the %d opens\n", one_listing * num_opened, num_opened);

	std::error_code error;
	fs::remove_all(folder, error);
	return opened == num_opened ? 0 : 1;
}
