// One image item read into an export job.
#include "export_item.h"

#include "buffer_stock.h"
#include "png_writer.h"

#include <base/system.h>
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

void export_job::give_back_stored()
{
	if(stock)
		stock->give(stored);
	stored = nullptr;
}

bool export_read_item(CDataFileReader *reader, int index, export_job *job, bool *no_memory)
{
	if(no_memory)
		*no_memory = false;
	const unsigned char *payload = static_cast<const unsigned char *>(reader->GetItem(index, nullptr, nullptr));
	int item_size = reader->GetItemSize(index);
	// An item whose External word cannot be read is taken as embedded, so
	// that it counts as failed.
	if(!payload || item_size < EXTERNAL_WORD_END)
	{
		job->reason = export_reason_text(EXPORT_REASON_ITEM_CUT_SHORT);
		return false;
	}
	// The payload sits wherever the item area put it, so its words are copied
	// out rather than read in place.
	int32_t external = 0;
	memcpy(&external, payload + EXTERNAL_WORD_OFFSET, sizeof(external));
	job->external = external != 0;
	if(item_size < IMAGE_ITEM_SIZE)
	{
		job->reason = export_reason_text(EXPORT_REASON_ITEM_CUT_SHORT);
		return false;
	}
	CImageItem item;
	memcpy(&item, payload, sizeof(item));

	const char *name = static_cast<const char *>(reader->GetData(item.NameDataIndex));
	int name_size = reader->GetDataSizeLoaded(item.NameDataIndex);
	const void *end = name && name_size > 0 ? memchr(name, '\0', static_cast<size_t>(name_size)) : nullptr;
	if(!end)
	{
		if(no_memory && !name)
			*no_memory = reader->Error() == DATAFILE_ERROR_MEMORY || reader->Error() == DATAFILE_ERROR_NO_RESOURCES;
		job->reason = export_reason_text(EXPORT_REASON_NAME_UNREADABLE);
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
		job->reason = export_reason_text(EXPORT_REASON_SIZE_NOT_VALID, std::to_string(item.Width), std::to_string(item.Height));
		return false;
	}
	if(const char *fault = plat_file_name_fault(job->name.c_str()))
	{
		job->reason = export_reason_text(EXPORT_REASON_NAME_NOT_A_FILE, fault);
		return false;
	}
	job->pixel_index = item.PixelDataIndex;
	if(item.PixelDataIndex < 0 || item.PixelDataIndex >= reader->NumData())
	{
		job->reason = export_reason_text(EXPORT_REASON_PIXELS_MISSING);
		return false;
	}
	return true;
}

bool export_place_pixels(CDataFileReader *reader, export_job *job)
{
	if(!reader->GetDataPlace(job->pixel_index, &job->place))
	{
		job->reason = export_reason_text(EXPORT_REASON_PIXELS_UNREADABLE, reader->ErrorText());
		return false;
	}
	// Width x Height fits 64 bits, and comparing it with the size over 4 keeps
	// the product of all three from overflowing; the bytes needed, four times
	// the pixels, may pass 64 bits and are written out in decimal.
	uint64_t pixel_count = static_cast<uint64_t>(job->width) * job->height;
	if(pixel_count > static_cast<uint64_t>(job->place.m_LoadedSize) / 4)
	{
		job->reason = export_reason_text(EXPORT_REASON_PIXELS_CUT_SHORT, export_times_four(pixel_count), std::to_string(job->place.m_LoadedSize));
		return false;
	}
	if(!png_writer_fits(job->width, job->height))
	{
		job->reason = export_reason_text(EXPORT_REASON_TOO_LARGE);
		return false;
	}
	return true;
}

bool export_read_pixels(CDataFileReader *reader, buffer_stock *stock, export_job *job, bool *no_memory)
{
	*no_memory = false;
	job->give_back_stored();
	job->stock = stock;
	job->stored = static_cast<unsigned char *>(stock->take(static_cast<size_t>(job->place.m_StoredSize)));
	if(!job->stored)
	{
		*no_memory = true;
		job->reason = export_reason_text(EXPORT_REASON_NO_MEMORY_FOR_PIXELS);
		return false;
	}
	bool read = false;
	if(reader)
	{
		read = reader->ReadDataPlace(job->place, job->stored);
		if(!read)
			job->reason = export_reason_text(EXPORT_REASON_PIXELS_UNREADABLE, reader->ErrorText());
	}
	else
	{
		EDataFileError error = DATAFILE_ERROR_NONE;
		char text[DATAFILE_ERROR_TEXT_SIZE];
		read = CDataFileReader::ReadPlaceFromFile(job->map_path.c_str(), job->place, job->stored, &error, text, sizeof(text));
		if(!read)
			job->reason = export_reason_text(EXPORT_REASON_PIXELS_UNREADABLE, text);
	}
	if(!read)
		job->give_back_stored();
	return read;
}

size_t export_job_cost(const export_job &job)
{
	const int64_t stored = job.place.m_StoredSize;
	const int64_t pixels = job.place.m_LoadedSize;
	const size_t encoder = png_writer_memory_bytes(job.width, job.height);
	if(encoder == SIZE_MAX)
		return SIZE_MAX;
	// An uncompressed block is stored at its loaded size: one buffer serves.
	// Each buffer may come from the stock a little larger than asked.
	const uint64_t pieces[] = {job.place.m_Compressed ? static_cast<uint64_t>(stored) : 0, static_cast<uint64_t>(pixels), encoder};
	uint64_t cost = 0;
	for(uint64_t piece : pieces)
	{
		const size_t held = buffer_stock_capacity_bound(static_cast<size_t>(piece));
		if(held == SIZE_MAX || cost > SIZE_MAX - held)
			return SIZE_MAX;
		cost += held;
	}
	return static_cast<size_t>(cost);
}
