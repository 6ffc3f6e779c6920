// Synthetic tileset pictures for the benchmark corpus: a grid of 64x64 tiles as
// a game tileset holds them, with empty (fully transparent) tiles, textured
// blocks with bevels and shading, ground edges and corners whose outside is
// transparent, round decorations with soft shadows, translucent tiles, and
// fine noise on the painted parts. The same seed gives the same picture.
#ifndef BENCH_TILESET_H
#define BENCH_TILESET_H

#include <cstdint>
#include <vector>

enum
{
	BENCH_TILESET_SIZE = 1024, // width and height of a corpus picture
	BENCH_TILE_SIZE = 64,
};

// `size` x `size` RGBA pixels (rows top to bottom), `size` a multiple of
// BENCH_TILE_SIZE.
std::vector<uint8_t> bench_make_tileset(uint32_t seed, int size = BENCH_TILESET_SIZE);

#endif
