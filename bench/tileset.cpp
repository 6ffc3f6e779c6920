// Synthetic tileset pictures; see tileset.h.
#include "tileset.h"

#include <algorithm>
#include <cmath>

namespace
{

// How a tile is painted, tuned so that the pictures compress as measured on
// real tilesets (unfiltered at zlib level 6 about 350 KB, the "up" filter
// saving 15 % at a fast level and 18 % at level 6): about a third of the
// tiles painted, shading in 64 steps, one pixel in 64 a speckle.
const double EMPTY_SHARE = 0.65;
const int SHADES = 64;
const double FINE_NOISE = 0.05;
const uint32_t SPECKLE_MASK = 63;

struct CRandom
{
	uint64_t m_State;

	explicit CRandom(uint64_t Seed) :
		m_State(Seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}

	uint64_t Next()
	{
		uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	// In [0, 1).
	double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
	int Range(int Low, int High) { return Low + int(Next() % uint64_t(High - Low + 1)); }
};

uint32_t Hash3(uint32_t x, uint32_t y, uint32_t Seed)
{
	uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ Seed * 0xCB1AB31Fu;
	h ^= h >> 15;
	h *= 0x2C1B3C6Du;
	h ^= h >> 12;
	h *= 0x297A2D39u;
	h ^= h >> 15;
	return h;
}

double Lattice(int x, int y, uint32_t Seed)
{
	return (Hash3(uint32_t(x), uint32_t(y), Seed) & 0xFFFF) / 65535.0;
}

// Smooth value noise in [0, 1] with features about `Cell` pixels apart.
double ValueNoise(double x, double y, double Cell, uint32_t Seed)
{
	const double fx = x / Cell, fy = y / Cell;
	const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
	double tx = fx - ix, ty = fy - iy;
	tx = tx * tx * (3 - 2 * tx);
	ty = ty * ty * (3 - 2 * ty);
	const double a = Lattice(ix, iy, Seed), b = Lattice(ix + 1, iy, Seed);
	const double c = Lattice(ix, iy + 1, Seed), d = Lattice(ix + 1, iy + 1, Seed);
	return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

struct CColour
{
	double m_R, m_G, m_B;
};

CColour Scale(const CColour &c, double f) { return {c.m_R * f, c.m_G * f, c.m_B * f}; }
CColour Add(const CColour &c, double v) { return {c.m_R + v, c.m_G + v, c.m_B + v}; }
CColour Mix(const CColour &a, const CColour &b, double t) { return {a.m_R + (b.m_R - a.m_R) * t, a.m_G + (b.m_G - a.m_G) * t, a.m_B + (b.m_B - a.m_B) * t}; }

uint8_t ToByte(double v)
{
	return uint8_t(std::clamp(int(std::lround(v)), 0, 255));
}

// A tileset's palette: the ground, its top layer, stone, and a decoration colour.
struct CTheme
{
	CColour m_Ground, m_Top, m_Stone, m_Deco, m_Glass;
};

CColour RandomColour(CRandom &Random, double Low, double High)
{
	return {Low + Random.Unit() * (High - Low), Low + Random.Unit() * (High - Low), Low + Random.Unit() * (High - Low)};
}

class CPainter
{
public:
	CPainter(std::vector<uint8_t> &Pixels, int Size, uint32_t Seed) :
		m_Pixels(Pixels), m_Size(Size), m_Seed(Seed) {}

	// Over-blends a colour of coverage `Alpha` (0 to 1) onto the pixel.
	void Blend(int x, int y, const CColour &c, double Alpha)
	{
		if(Alpha <= 0)
			return;
		uint8_t *p = &m_Pixels[(size_t(y) * m_Size + x) * 4];
		const double da = p[3] / 255.0;
		const double oa = Alpha + da * (1 - Alpha);
		if(oa <= 0)
			return;
		const double r = (c.m_R * Alpha + p[0] * da * (1 - Alpha)) / oa;
		const double g = (c.m_G * Alpha + p[1] * da * (1 - Alpha)) / oa;
		const double b = (c.m_B * Alpha + p[2] * da * (1 - Alpha)) / oa;
		p[0] = ToByte(r);
		p[1] = ToByte(g);
		p[2] = ToByte(b);
		p[3] = ToByte(oa * 255);
	}

	// Painted texture: smooth shading quantized into bands as a pixel artist
	// paints it, a vertical light gradient within the tile, and sparse
	// speckles of noise.
	CColour Texture(const CColour &Base, int gx, int gy, int ly, double Cell, double Depth)
	{
		double Shade = ValueNoise(gx, gy, Cell, m_Seed) * 0.65 + ValueNoise(gx, gy, Cell / 4, m_Seed + 1) * (0.35 - FINE_NOISE) + ValueNoise(gx, gy, 2, m_Seed + 2) * FINE_NOISE;
		Shade = std::floor(Shade * SHADES) / SHADES;
		CColour c = Scale(Base, 1 - Depth / 2 + Shade * Depth);
		c = Add(c, (BENCH_TILE_SIZE / 2 - ly) * 0.35);
		const uint32_t h = Hash3(uint32_t(gx), uint32_t(gy), m_Seed + 7);
		if((h & SPECKLE_MASK) == 0)
			c = Add(c, double(int((h >> 8) % 13) - 6));
		return c;
	}

	std::vector<uint8_t> &m_Pixels;
	int m_Size;
	uint32_t m_Seed;
};

enum
{
	TILE_EMPTY,
	TILE_BLOCK,
	TILE_EDGE,
	TILE_CORNER,
	TILE_SLOPE,
	TILE_DECORATION,
	TILE_GLASS,
};

int PickTileKind(CRandom &Random)
{
	const double u = Random.Unit();
	const double e = EMPTY_SHARE;
	const double r = 1 - e;
	if(u < e)
		return TILE_EMPTY;
	if(u < e + r * 0.36)
		return TILE_BLOCK;
	if(u < e + r * 0.60)
		return TILE_EDGE;
	if(u < e + r * 0.72)
		return TILE_CORNER;
	if(u < e + r * 0.80)
		return TILE_SLOPE;
	if(u < e + r * 0.94)
		return TILE_DECORATION;
	return TILE_GLASS;
}

// Maps tile coordinates through one of four rotations, so edges and corners
// face every side.
void Rotate(int Rotation, int x, int y, int *pX, int *pY)
{
	const int m = BENCH_TILE_SIZE - 1;
	// clang-format off
	switch(Rotation & 3)
	{
	case 0: *pX = x; *pY = y; break;
	case 1: *pX = y; *pY = m - x; break;
	case 2: *pX = m - x; *pY = m - y; break;
	default: *pX = m - y; *pY = x; break;
	}
	// clang-format on
}

void PaintBlock(CPainter &P, const CColour &Base, int ox, int oy, bool Bevel)
{
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			CColour c = P.Texture(Base, ox + x, oy + y, y, 16, 0.5);
			if(Bevel)
			{
				if(x < 3 || y < 3)
					c = Add(c, 26);
				else if(x > BENCH_TILE_SIZE - 4 || y > BENCH_TILE_SIZE - 4)
					c = Add(c, -30);
			}
			P.Blend(ox + x, oy + y, c, 1.0);
		}
}

// Ground with its top layer below a wavy surface line; above it, transparent.
void PaintEdge(CPainter &P, const CTheme &Theme, int ox, int oy, int Rotation, uint32_t TileSeed)
{
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			int u, v;
			Rotate(Rotation, x, y, &u, &v);
			const double Surface = 14 + 5 * std::sin((u + TileSeed % 64) * 0.19) + 4 * ValueNoise(u, 0, 9, TileSeed);
			const double Depth = v - Surface;
			if(Depth < -1)
				continue;
			const double Coverage = std::clamp(Depth + 1, 0.0, 1.0);
			CColour c;
			if(Depth < 2)
				c = Scale(Theme.m_Top, 0.55); // outline
			else if(Depth < 10)
				c = P.Texture(Theme.m_Top, ox + x, oy + y, v, 8, 0.4);
			else
				c = P.Texture(Theme.m_Ground, ox + x, oy + y, v, 16, 0.5);
			P.Blend(ox + x, oy + y, c, Coverage);
		}
}

// A rounded outer corner: ground inside a quarter circle, outlined.
void PaintCorner(CPainter &P, const CTheme &Theme, int ox, int oy, int Rotation, double Radius)
{
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			int u, v;
			Rotate(Rotation, x, y, &u, &v);
			const double d = std::hypot(double(BENCH_TILE_SIZE - u), double(BENCH_TILE_SIZE - v));
			const double Inside = Radius - d;
			if(Inside < -1)
				continue;
			const double Coverage = std::clamp(Inside + 1, 0.0, 1.0);
			CColour c = Inside < 2.5 ? Scale(Theme.m_Ground, 0.45) : P.Texture(Theme.m_Ground, ox + x, oy + y, v, 16, 0.5);
			P.Blend(ox + x, oy + y, c, Coverage);
		}
}

// Stone below a diagonal, anti-aliased.
void PaintSlope(CPainter &P, const CTheme &Theme, int ox, int oy, int Rotation, double Steepness)
{
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			int u, v;
			Rotate(Rotation, x, y, &u, &v);
			const double Depth = (v - (BENCH_TILE_SIZE - u * Steepness)) / std::sqrt(1 + Steepness * Steepness);
			if(Depth < -1)
				continue;
			const double Coverage = std::clamp(Depth + 1, 0.0, 1.0);
			CColour c = Depth < 2 ? Scale(Theme.m_Stone, 0.5) : P.Texture(Theme.m_Stone, ox + x, oy + y, v, 12, 0.45);
			P.Blend(ox + x, oy + y, c, Coverage);
		}
}

// A round shaded object with a soft shadow under it.
void PaintDecoration(CPainter &P, const CTheme &Theme, int ox, int oy, CRandom &Random)
{
	const double Radius = Random.Range(10, 26);
	const double cx = Random.Range(int(Radius) + 2, BENCH_TILE_SIZE - int(Radius) - 2);
	const double cy = Random.Range(int(Radius) + 2, BENCH_TILE_SIZE - int(Radius) - 6);
	const CColour Colour = Mix(Theme.m_Deco, RandomColour(Random, 40, 220), 0.3);
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			// Shadow: an ellipse below, black at partial alpha.
			const double sx = (x - cx) / (Radius * 1.1), sy = (y - (cy + Radius * 0.8)) / (Radius * 0.35);
			const double s = 1 - std::sqrt(sx * sx + sy * sy);
			if(s > 0)
				P.Blend(ox + x, oy + y, {0, 0, 0}, std::min(s * 2, 1.0) * 0.35);

			const double d = std::hypot(x - cx, y - cy);
			const double Inside = Radius - d;
			if(Inside < -1)
				continue;
			const double Coverage = std::clamp(Inside + 1, 0.0, 1.0);
			// Light from the top left.
			const double Light = std::clamp(0.75 - ((x - cx) + (y - cy)) / (2.8 * Radius), 0.25, 1.2);
			CColour c = Inside < 1.5 ? Scale(Colour, 0.35) : Scale(P.Texture(Colour, ox + x, oy + y, y, 6, 0.3), Light);
			P.Blend(ox + x, oy + y, c, Coverage);
		}
}

// Glass or water: a translucent gradient with a highlight streak.
void PaintGlass(CPainter &P, const CTheme &Theme, int ox, int oy)
{
	for(int y = 0; y < BENCH_TILE_SIZE; y++)
		for(int x = 0; x < BENCH_TILE_SIZE; x++)
		{
			CColour c = Mix(Theme.m_Glass, Scale(Theme.m_Glass, 0.6), y / double(BENCH_TILE_SIZE));
			double Alpha = 0.45 + 0.25 * (y / double(BENCH_TILE_SIZE));
			if(std::abs((x + y) - 40) < 3)
			{
				c = Add(c, 70);
				Alpha = 0.8;
			}
			P.Blend(ox + x, oy + y, c, Alpha);
		}
}

} // namespace

std::vector<uint8_t> bench_make_tileset(uint32_t Seed, int Size)
{
	std::vector<uint8_t> Pixels(size_t(Size) * Size * 4, 0);
	CRandom Random(Seed);
	CTheme Theme;
	Theme.m_Ground = RandomColour(Random, 60, 170);
	Theme.m_Top = RandomColour(Random, 70, 230);
	Theme.m_Stone = RandomColour(Random, 90, 160);
	Theme.m_Deco = RandomColour(Random, 50, 230);
	Theme.m_Glass = RandomColour(Random, 80, 220);
	CPainter P(Pixels, Size, Seed);

	const int Tiles = Size / BENCH_TILE_SIZE;
	for(int ty = 0; ty < Tiles; ty++)
		for(int tx = 0; tx < Tiles; tx++)
		{
			const int ox = tx * BENCH_TILE_SIZE, oy = ty * BENCH_TILE_SIZE;
			// The first tile of a tileset stays empty: it is the "no tile".
			const int Kind = (tx == 0 && ty == 0) ? TILE_EMPTY : PickTileKind(Random);
			switch(Kind)
			{
			case TILE_EMPTY:
				break;
			case TILE_BLOCK:
			{
				const double u = Random.Unit();
				const CColour &Base = u < 0.6 ? Theme.m_Ground : (u < 0.85 ? Theme.m_Stone : Theme.m_Top);
				PaintBlock(P, Base, ox, oy, Random.Unit() < 0.5);
				break;
			}
			case TILE_EDGE:
				PaintEdge(P, Theme, ox, oy, Random.Range(0, 3), uint32_t(Random.Next()));
				break;
			case TILE_CORNER:
				PaintCorner(P, Theme, ox, oy, Random.Range(0, 3), Random.Range(36, 62));
				break;
			case TILE_SLOPE:
				PaintSlope(P, Theme, ox, oy, Random.Range(0, 3), Random.Unit() < 0.5 ? 1.0 : 0.5);
				break;
			case TILE_DECORATION:
				PaintDecoration(P, Theme, ox, oy, Random);
				break;
			default:
				PaintGlass(P, Theme, ox, oy);
				break;
			}
		}
	return Pixels;
}
