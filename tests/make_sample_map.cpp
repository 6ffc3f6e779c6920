// Writes the sample map of examples/: a version-4 container laid out like a map
// of the game, with a version item, an info item, an animation curve, a group
// and its layers ahead of the images, then three embedded images (a tileset, a
// sky background and a sprite) and one external image.
//
// Usage: make_sample_map [OUTPUT]   (default examples/sample.map)
#include "mapwriter.h"
#include "support/noise.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Item types of a map, in the order a map stores them.
enum
{
	ITEM_VERSION = 0,
	ITEM_INFO = 1,
	ITEM_IMAGE = 2,
	ITEM_CURVE = 3,
	ITEM_GROUP = 4,
	ITEM_LAYER = 5,
};

struct CRgba
{
	int m_R, m_G, m_B, m_A;
};

class CPicture
{
public:
	int m_Width;
	int m_Height;
	std::vector<uint8_t> m_Pixels;

	CPicture(int Width, int Height) :
		m_Width(Width), m_Height(Height), m_Pixels(size_t(Width) * Height * 4, 0) {}

	void Set(int x, int y, CRgba c)
	{
		if(x < 0 || y < 0 || x >= m_Width || y >= m_Height)
			return;
		uint8_t *p = &m_Pixels[(size_t(y) * m_Width + x) * 4];
		p[0] = uint8_t(Clamp(c.m_R));
		p[1] = uint8_t(Clamp(c.m_G));
		p[2] = uint8_t(Clamp(c.m_B));
		p[3] = uint8_t(Clamp(c.m_A));
	}

	static int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
};

// Colour with a little grain, in steps of 4 so that the blocks still compress.
// A fixed pseudo-random source, so that every run writes the same file.
CRgba Grain(CTestNoise &Noise, CRgba Base, int Amount)
{
	int d = (int((Noise.Next() >> 16) % uint32_t(2 * Amount + 1)) - Amount) & ~3;
	return {Base.m_R + d, Base.m_G + d, Base.m_B + d, Base.m_A};
}

// 256 x 256 tileset of 16 x 16 tiles: tile 0 empty, then rows of grass, dirt,
// stone brick, water, flowers and a frame, with transparent parts.
CPicture MakeTileset()
{
	const int TILE = 16;
	CPicture Pic(256, 256);
	CTestNoise Noise(7);
	for(int Tile = 1; Tile < 256; Tile++)
	{
		int tx = (Tile % 16) * TILE;
		int ty = (Tile / 16) * TILE;
		int Row = Tile / 16;
		int Kind = Row % 6;
		for(int y = 0; y < TILE; y++)
			for(int x = 0; x < TILE; x++)
			{
				CRgba c = {0, 0, 0, 0};
				switch(Kind)
				{
				case 0: // grass over dirt; the top edge is tufted and open
				{
					int Edge = 3 + ((x * 7 + Tile) % 3);
					if(y < Edge - 2 && (x + Tile) % 4 != 0)
						c = {0, 0, 0, 0};
					else if(y < Edge + 2)
						c = Grain(Noise, {88, 176, 64, 255}, 8);
					else
						c = Grain(Noise, {124, 84, 52, 255}, 8);
					break;
				}
				case 1: // dirt
					c = Grain(Noise, {124, 84, 52, 255}, 12);
					break;
				case 2: // stone brick with mortar lines
				{
					bool Mortar = y % 8 == 0 || (x + (y / 8) * 8) % 16 == 0;
					c = Mortar ? CRgba{72, 72, 80, 255} : Grain(Noise, {140, 140, 152, 255}, 8);
					break;
				}
				case 3: // water, half transparent, with waves
				{
					int Wave = int(6 * std::sin((x + Tile * 3) * 0.4) + y);
					c = {40, 96 + (Wave % 4) * 8, 200, 160};
					break;
				}
				case 4: // flowers on an open background
				{
					int cx = 4 + (Tile * 5) % 8;
					int cy = 5 + (Tile * 3) % 6;
					int dx = x - cx, dy = y - cy;
					if(dx * dx + dy * dy <= 4)
						c = {240, 64 + (Tile % 4) * 40, 96, 255};
					else if(x == cx && y > cy && y < TILE - 1)
						c = {60, 140, 48, 255};
					break;
				}
				default: // a frame tile, open in the middle
				{
					bool Border = x < 2 || y < 2 || x >= TILE - 2 || y >= TILE - 2;
					if(Border)
						c = {200, 168, 80, 255};
					break;
				}
				}
				Pic.Set(tx + x, ty + y, c);
			}
	}
	return Pic;
}

// 256 x 128 sky: deep blue at the top fading into a pale horizon.
CPicture MakeSky()
{
	CPicture Pic(256, 128);
	for(int y = 0; y < Pic.m_Height; y++)
	{
		double t = double(y) / (Pic.m_Height - 1);
		CRgba c = {int(40 + t * 170), int(80 + t * 140), int(180 + t * 60), 255};
		for(int x = 0; x < Pic.m_Width; x++)
			Pic.Set(x, y, c);
	}
	return Pic;
}

// 32 x 32 round character with an outline, eyes and feet on a clear background.
CPicture MakeSprite()
{
	CPicture Pic(32, 32);
	for(int y = 0; y < 32; y++)
		for(int x = 0; x < 32; x++)
		{
			int dx = x - 16, dy = y - 14;
			int d2 = dx * dx + dy * dy;
			if(d2 <= 100)
				Pic.Set(x, y, {236, 180, 120, 255});
			else if(d2 <= 121)
				Pic.Set(x, y, {40, 24, 16, 255});
		}
	for(int Eye : {12, 20})
	{
		Pic.Set(Eye, 12, {255, 255, 255, 255});
		Pic.Set(Eye, 13, {16, 16, 16, 255});
	}
	for(int x : {10, 11, 12, 20, 21, 22})
		for(int y = 26; y < 29; y++)
			Pic.Set(x, y, {80, 48, 32, 255});
	return Pic;
}

} // namespace

int main(int argc, char **argv)
{
	const char *pOutput = argc > 1 ? argv[1] : "examples/sample.map";

	CMapWriter Writer;
	Writer.m_Version = 4;
	Writer.m_CompressionLevel = 9;

	Writer.AddItem(ITEM_VERSION, 0, {1});
	int Author = Writer.AddString("The Pictorake developers");
	int MapVersion = Writer.AddString("1.0");
	int Credits = Writer.AddString("Sample map made by the Pictorake map writer");
	int License = Writer.AddString("CC0");
	Writer.AddItem(ITEM_INFO, 0, {1, Author, MapVersion, Credits, License});

	// An animation curve: version, channels, first point, point count, name.
	Writer.AddItem(ITEM_CURVE, 0, {1, 4, 0, 2, -1});
	// A group: version, offset x/y, parallax x/y, first layer, layer count.
	Writer.AddItem(ITEM_GROUP, 0, {3, 0, 0, 100, 100, 0, 2});
	// Layers: version, kind, flags, width, height, image index, tile data block.
	std::vector<uint8_t> Tiles(50 * 30 * 4, 0);
	for(size_t i = 0; i < 50; i++)
		Tiles[(29 * 50 + i) * 4] = uint8_t(1 + i % 15);
	int TileData = Writer.AddData(Tiles.data(), Tiles.size());
	Writer.AddItem(ITEM_LAYER, 0, {3, 3, 0, 256, 128, 1, -1});
	Writer.AddItem(ITEM_LAYER, 1, {3, 2, 0, 50, 30, 0, TileData});

	CPicture Tileset = MakeTileset();
	CPicture Sky = MakeSky();
	CPicture Sprite = MakeSprite();
	Writer.AddEmbeddedImage("grass_main", uint32_t(Tileset.m_Width), uint32_t(Tileset.m_Height), Tileset.m_Pixels);
	Writer.AddEmbeddedImage("sky_gradient", uint32_t(Sky.m_Width), uint32_t(Sky.m_Height), Sky.m_Pixels);
	Writer.AddEmbeddedImage("hero", uint32_t(Sprite.m_Width), uint32_t(Sprite.m_Height), Sprite.m_Pixels);
	Writer.AddExternalImage("bg_cloud1");

	if(!Writer.Save(pOutput))
	{
		fprintf(stderr, "make_sample_map: cannot write %s\n", pOutput);
		return 1;
	}
	printf("%s\n", pOutput);
	return 0;
}
