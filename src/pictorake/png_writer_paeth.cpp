// The PNG writer's paeth instance of the encoder (see png_writer_rows.h): for
// rows too long for the per-row filter choice, whose sum of a row's filtered
// bytes is an `int`.
#include "png_writer_stb.h"

namespace
{

// stb's number for the paeth filter.
constexpr int ROW_FILTER_PAETH = 4;

// Set during static initialisation, before main and so before any thread
// but the first exists; only read after that.
const bool g_PaethSet = (stbi_write_force_png_filter = ROW_FILTER_PAETH, true);

} // namespace

unsigned char *png_writer_encode_paeth(const unsigned char *pixels, int stride, int width, int height, int *length)
{
	(void)g_PaethSet;
	return stbi_write_png_to_mem(pixels, stride, width, height, 4, length);
}
