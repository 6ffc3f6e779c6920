// bench_tool_encode MAP...: the per-picture encoding cost of the tool against
// the plain encoding, in one process on the same pictures: each embedded
// picture is loaded once, then encoded by the plain encoder and by the tool's
// own PNG writer (png_writer_encode), one right after the other so that both
// see the same machine state. Prints one line for bench_run.
#include "corpus.h"

#include <base/deflate.h>
#include <pictorake/png_writer.h>

int main(int argc, char **argv)
{
	if(argc < 2)
	{
		fprintf(stderr, "usage: %s MAP...\n", argv[0]);
		return 2;
	}
	long long Images = 0, PlainBytes = 0, ToolBytes = 0;
	double PlainSeconds = 0, ToolSeconds = 0;
	std::vector<uint8_t> Pixels, Plain;
	for(int i = 1; i < argc; i++)
	{
		CBenchMap Map;
		if(!Map.Open(argv[i]))
		{
			fprintf(stderr, "%s: %s\n", argv[i], Map.m_Error.c_str());
			return 1;
		}
		for(const CBenchImage &Image : Map.m_vImages)
		{
			if(Image.m_External)
				continue;
			if(!Map.LoadBlock(Image.m_PixelIndex, Pixels) || Pixels.size() < 4ull * Image.m_Width * Image.m_Height)
			{
				fprintf(stderr, "%s: picture %s does not load\n", argv[i], Image.m_Name.c_str());
				return 1;
			}

			// Alternate which encoder goes first, so neither always finds the
			// pixels fresher in the caches.
			bool PlainOk = false, ToolOk = false;
			unsigned char *pPng = nullptr;
			size_t PngSize = 0;
			for(int Turn = 0; Turn < 2; Turn++)
			{
				const double Start = bench_now_seconds();
				if((Turn == 0) == (Images % 2 == 0))
				{
					PlainOk = bench_plain_png(Pixels.data(), Image.m_Width, Image.m_Height, Plain);
					PlainSeconds += bench_now_seconds() - Start;
				}
				else
				{
					ToolOk = png_writer_encode(png_writer_context(), Pixels.data(), Image.m_Width, Image.m_Height, &pPng, &PngSize);
					ToolSeconds += bench_now_seconds() - Start;
				}
			}
			png_writer_free(png_writer_context(), pPng);

			if(!PlainOk || !ToolOk)
			{
				fprintf(stderr, "%s: picture %s does not encode\n", argv[i], Image.m_Name.c_str());
				return 1;
			}
			Images++;
			PlainBytes += (long long)Plain.size();
			ToolBytes += (long long)PngSize;
		}
	}
	printf("images=%lld plain_seconds=%.6f plain_bytes=%lld tool_seconds=%.6f tool_bytes=%lld engine=%s level=%d\n", Images, PlainSeconds, PlainBytes,
		ToolSeconds, ToolBytes, pack_engine_name(), pack_image_level());
	return 0;
}
