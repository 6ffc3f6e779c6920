// Reproducible pseudo-random bytes for test pictures and payloads.
#ifndef TESTS_SUPPORT_NOISE_H
#define TESTS_SUPPORT_NOISE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A 32-bit linear congruential generator (multiplier 1664525, increment
// 1013904223). Its low bits repeat quickly: take bytes from the top.
class CTestNoise
{
	uint32_t m_State;

public:
	explicit CTestNoise(uint32_t State) :
		m_State(State) {}
	uint32_t Next()
	{
		m_State = m_State * 1664525u + 1013904223u;
		return m_State;
	}
	uint8_t NextByte() { return uint8_t(Next() >> 24); }
};

// `Size` bytes of CTestNoise started at `State`, each the top byte of a step.
std::vector<uint8_t> test_noise_bytes(size_t Size, uint32_t State);

// Bytes of a width x height RGBA picture in which neighbouring pixels differ
// and every channel (alpha included) takes many values, from `Seed`.
std::vector<uint8_t> test_pattern_pixels(unsigned Width, unsigned Height, unsigned Seed);
// The first `Size` of those bytes for `Seed`, for a block of any length.
std::vector<uint8_t> test_pattern_bytes(size_t Size, unsigned Seed);

// A seed taken from a name (32-bit FNV-1a), for pictures told apart by name.
uint32_t test_seed_of(const char *pName);

#endif
