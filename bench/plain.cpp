// bench_plain OUT MAP...: the floor's pass plus the plain encoding. Every
// embedded picture is written as a PNG the simplest way, every row unfiltered
// and deflated at zlib's default level, to OUT/<map>/<picture>.png.
#include "corpus.h"

namespace
{

long long WritePlainPng(const std::string &Path, const CBenchImage &Image, const std::vector<uint8_t> &Pixels, double *pWorkSeconds)
{
	std::vector<uint8_t> Png;
	const double Start = bench_now_seconds();
	const bool Encoded = bench_plain_png(Pixels.data(), Image.m_Width, Image.m_Height, Png);
	*pWorkSeconds += bench_now_seconds() - Start;
	if(!Encoded || !bench_write_file(Path, Png.data(), Png.size()))
		return -1;
	return (long long)Png.size();
}

} // namespace

int main(int argc, char **argv)
{
	if(argc < 3)
	{
		fprintf(stderr, "usage: %s OUT MAP...\n", argv[0]);
		return 2;
	}
	const CBenchTotals Totals = bench_walk_corpus(argv[1], std::vector<std::string>(argv + 2, argv + argc), ".png", WritePlainPng);
	bench_print_totals(Totals);
	return Totals.m_Failed == 0 ? 0 : 1;
}
