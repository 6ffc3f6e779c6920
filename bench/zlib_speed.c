/* zlib_speed PNG [ROUNDS]
 *
 * The deflate engine's own speed, without the tool around it: inflates the
 * image data of a PNG that the tool wrote (its filtered rows, as the encoder
 * hands them to deflate) and deflates them again ROUNDS times (default 10)
 * with zlib at level 5, filtered strategy, then inflates the result as many
 * times. Prints "deflate_ms=D inflate_ms=I bytes=B", the best round of each.
 * Built for Linux and with mingw (the Windows build's libz.a), it shows how
 * much of the exe's time under wine is the toolchain's zlib itself. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
static double NowSeconds(void)
{
	LARGE_INTEGER frequency, count;
	QueryPerformanceFrequency(&frequency);
	QueryPerformanceCounter(&count);
	return (double)count.QuadPart / (double)frequency.QuadPart;
}
#else
#include <time.h>
static double NowSeconds(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}
#endif

static unsigned long ReadBe32(const unsigned char *p)
{
	return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

int main(int argc, char **argv)
{
	if(argc < 2)
	{
		fprintf(stderr, "usage: %s PNG [ROUNDS]\n", argv[0]);
		return 2;
	}
	int rounds = argc > 2 ? atoi(argv[2]) : 10;
	FILE *file = fopen(argv[1], "rb");
	if(!file || fseek(file, 0, SEEK_END) != 0)
		return 1;
	long size = ftell(file);
	unsigned char *png = malloc((size_t)size);
	if(size < 8 || !png || fseek(file, 0, SEEK_SET) != 0 || fread(png, 1, (size_t)size, file) != (size_t)size)
		return 1;
	fclose(file);

	/* The IDAT chunks' bytes, one zlib stream, and the rows' length. */
	unsigned char *stream = malloc((size_t)size);
	unsigned long stream_size = 0, rows_size = 0;
	for(long at = 8; at + 12 <= size;)
	{
		unsigned long length = ReadBe32(png + at);
		if(length > (unsigned long)(size - at - 12))
			return 1;
		if(memcmp(png + at + 4, "IHDR", 4) == 0)
			rows_size = (ReadBe32(png + at + 8) * 4 + 1) * ReadBe32(png + at + 12);
		else if(memcmp(png + at + 4, "IDAT", 4) == 0)
		{
			memcpy(stream + stream_size, png + at + 8, length);
			stream_size += length;
		}
		at += 12 + (long)length;
	}
	unsigned char *rows = malloc(rows_size);
	uLongf got = rows_size;
	if(!rows || uncompress(rows, &got, stream, stream_size) != Z_OK || got != rows_size)
	{
		fprintf(stderr, "%s: not a PNG of 8-bit RGBA rows\n", argv[1]);
		return 1;
	}

	uLong bound = compressBound(rows_size);
	unsigned char *packed = malloc(bound);
	z_stream deflater;
	memset(&deflater, 0, sizeof(deflater));
	if(!packed || deflateInit2(&deflater, 5, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK)
		return 1;
	double best_deflate = 1e9, best_inflate = 1e9;
	for(int r = 0; r < rounds; r++)
	{
		deflateReset(&deflater);
		deflater.next_in = rows;
		deflater.avail_in = (uInt)rows_size;
		deflater.next_out = packed;
		deflater.avail_out = (uInt)bound;
		double start = NowSeconds();
		if(deflate(&deflater, Z_FINISH) != Z_STREAM_END)
			return 1;
		double seconds = NowSeconds() - start;
		if(seconds < best_deflate)
			best_deflate = seconds;
	}
	for(int r = 0; r < rounds; r++)
	{
		uLongf back = rows_size;
		double start = NowSeconds();
		if(uncompress(rows, &back, packed, deflater.total_out) != Z_OK || back != rows_size)
			return 1;
		double seconds = NowSeconds() - start;
		if(seconds < best_inflate)
			best_inflate = seconds;
	}
	printf("deflate_ms=%.2f inflate_ms=%.2f bytes=%lu\n", best_deflate * 1e3, best_inflate * 1e3, (unsigned long)deflater.total_out);
	return 0;
}
