// bench_floor OUT MAP...: the least any run over the maps must do. Each map
// is read whole for its CRC-32 in 65,536-byte chunks, its tables are read,
// every embedded picture's pixel block is inflated with zlib uncompress, and
// the raw pixel bytes are written to OUT/<map>/<picture>.raw. No encoding.
#include "corpus.h"

namespace
{

long long WriteRaw(const std::string &Path, const CBenchImage &Image, const std::vector<uint8_t> &Pixels, double *)
{
	const size_t Size = size_t(4ull * Image.m_Width * Image.m_Height);
	return bench_write_file(Path, Pixels.data(), Size) ? (long long)Size : -1;
}

} // namespace

int main(int argc, char **argv)
{
	if(argc < 3)
	{
		fprintf(stderr, "usage: %s OUT MAP...\n", argv[0]);
		return 2;
	}
	const CBenchTotals Totals = bench_walk_corpus(argv[1], std::vector<std::string>(argv + 2, argv + argc), ".raw", WriteRaw);
	bench_print_totals(Totals);
	return Totals.m_Failed == 0 ? 0 : 1;
}
