// The map items this tool reads.
#ifndef MAPITEMS_H
#define MAPITEMS_H

enum
{
	IMAGE_ITEM_TYPE = 2,
};

// Read-only view of an image item's payload (what GetItem returns): six
// 32-bit little-endian words.
struct CImageItem
{
	int Version; // not read
	unsigned Width; // embedded images only
	unsigned Height; // embedded images only
	int External; // 0: the map carries the pixels
	int NameDataIndex; // block holding the zero-terminated image name
	int PixelDataIndex; // block of Width x Height RGBA pixels, top row first
};

#endif
