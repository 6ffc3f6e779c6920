// One image item read into an export job.
#include "export_item.h"

#include "png_writer.h"

#include <engine/shared/datafile.h>
#include <mapitems.h>
#include <platform/files.h>
#include <platform/text.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

static_assert(sizeof(CImageItem) == 6 * 4, "an image item's payload is six 32-bit words");

// Payload sizes, as GetItemSize gives them.
constexpr int EXTERNAL_WORD_OFFSET = static_cast<int>(offsetof(CImageItem, External));
constexpr int EXTERNAL_WORD_END = EXTERNAL_WORD_OFFSET + static_cast<int>(sizeof(CImageItem::External));
constexpr int IMAGE_ITEM_SIZE = static_cast<int>(sizeof(CImageItem));

// `value` x 4 in decimal; the product may pass 64 bits.
std::string export_times_four(uint64_t value)
{
	std::string digits = std::to_string(value);
	int carry = 0;
	for(size_t i = digits.size(); i-- > 0;)
	{
		int product = (digits[i] - '0') * 4 + carry;
		digits[i] = static_cast<char>('0' + product % 10);
		carry = product / 10;
	}
	return carry ? std::to_string(carry) + digits : digits;
}

} // namespace

bool export_read_item(CDataFileReader *reader, int index, export_job *job)
{
	const unsigned char *payload = static_cast<const unsigned char *>(reader->GetItem(index, nullptr, nullptr));
	int item_size = reader->GetItemSize(index);
	// An item whose External word cannot be read is taken as embedded, so
	// that it counts as failed.
	if(!payload || item_size < EXTERNAL_WORD_END)
	{
		job->reason = "image item cut short";
		return false;
	}
	// The payload sits wherever the item area put it, so its words are copied
	// out rather than read in place.
	int32_t external = 0;
	memcpy(&external, payload + EXTERNAL_WORD_OFFSET, sizeof(external));
	job->external = external != 0;
	if(item_size < IMAGE_ITEM_SIZE)
	{
		job->reason = "image item cut short";
		return false;
	}
	CImageItem item;
	memcpy(&item, payload, sizeof(item));

	const char *name = static_cast<const char *>(reader->GetData(item.NameDataIndex));
	int name_size = reader->GetDataSizeLoaded(item.NameDataIndex);
	const void *end = name && name_size > 0 ? memchr(name, '\0', static_cast<size_t>(name_size)) : nullptr;
	if(!end)
	{
		job->reason = "name unreadable";
		return false;
	}
	// The file name the platform makes of the stored bytes; the console
	// line and the reasons show the same.
	job->name = plat_file_name_from_map(std::string(name, static_cast<const char *>(end)));
	// The name is copied out; its block need not stay in memory.
	reader->UnloadData(item.NameDataIndex);
	job->width = item.Width;
	job->height = item.Height;
	if(job->external)
		return true;

	if(item.Width < 1 || item.Height < 1)
	{
		job->reason = "size " + std::to_string(item.Width) + "x" + std::to_string(item.Height) + " not valid";
		return false;
	}
	if(const char *fault = plat_file_name_fault(job->name.c_str()))
	{
		job->reason = fault;
		return false;
	}
	job->pixel_index = item.PixelDataIndex;
	if(item.PixelDataIndex < 0 || item.PixelDataIndex >= reader->NumData())
	{
		job->reason = "pixel data missing";
		return false;
	}
	return true;
}

bool export_read_pixels(CDataFileReader *reader, export_job *job)
{
	job->stored = static_cast<unsigned char *>(reader->ReadDataStored(job->pixel_index, &job->stored_size, &job->loaded_size, &job->compressed));
	if(!job->stored)
	{
		job->reason = std::string("pixel data ") + reader->ErrorText();
		return false;
	}
	// Width x Height fits 64 bits, and comparing it with the size over 4 keeps
	// the product of all three from overflowing; the bytes needed, four times
	// the pixels, may pass 64 bits and are written out in decimal.
	uint64_t pixel_count = static_cast<uint64_t>(job->width) * job->height;
	if(pixel_count > static_cast<uint64_t>(job->loaded_size) / 4)
	{
		job->reason = "pixel data cut short (needs " + export_times_four(pixel_count) + " bytes, holds " + std::to_string(job->loaded_size) + ")";
		return false;
	}
	if(!png_writer_fits(job->width, job->height))
	{
		job->reason = "too large for a PNG";
		return false;
	}
	return true;
}

size_t export_job_cost(CDataFileReader *reader, const export_job &job)
{
	int64_t stored = reader->GetDataSize(job.pixel_index);
	int64_t pixels = reader->GetDataSizeLoaded(job.pixel_index);
	size_t encoder = png_writer_memory_bytes(job.width, job.height);
	int64_t cost;
	// An uncompressed block is stored at its loaded size: one buffer serves.
	bool counted = encoder != SIZE_MAX && stored >= 0 && pixels >= 0 && mem_size_add(stored == pixels ? 0 : stored, pixels, &cost) &&
		       mem_size_add(cost, static_cast<int64_t>(encoder), &cost);
	return !counted || static_cast<uint64_t>(cost) > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(cost);
}
