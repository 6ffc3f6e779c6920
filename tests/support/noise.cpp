/*
 * Turns a seed or a name into a fixed byte sequence; each request starts its own generator, so
 * equal arguments give equal bytes.
 */
#include "noise.h"

std::vector<uint8_t> test_noise_bytes(size_t Size, uint32_t State)
{
	std::vector<uint8_t> vBytes(Size);
	CTestNoise Noise(State);
	for(uint8_t &Byte : vBytes)
		Byte = Noise.NextByte();
	return vBytes;
}

std::vector<uint8_t> test_pattern_pixels(unsigned Width, unsigned Height, unsigned Seed)
{
	// Widening Width first keeps the product from wrapping at 32 bits where size_t is 64 bits
	// wide.
	return test_pattern_bytes(size_t(Width) * Height * 4, Seed);
}

std::vector<uint8_t> test_pattern_bytes(size_t Size, unsigned Seed)
{
	// Spreads neighbouring seeds far apart in the generator's sequence.
	return test_noise_bytes(Size, Seed * 2654435761u + 1);
}

uint32_t test_seed_of(const char *pName)
{
	uint32_t Hash = 2166136261u;
	for(; *pName; pName++)
		Hash = (Hash ^ uint8_t(*pName)) * 16777619u;
	return Hash;
}
