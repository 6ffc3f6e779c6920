// The image export of one map.
#include "export.h"

#include "png_writer.h"

#include <engine/shared/datafile.h>
#include <mapitems.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

static_assert(sizeof(CImageItem) == 6 * 4, "an image item's payload is six 32-bit words");

// An item record starts with two words (key and one unread word) before its
// payload; the External word is the payload's fourth.
constexpr int ITEM_HEADER_SIZE = 8;
constexpr int EXTERNAL_WORD_END = ITEM_HEADER_SIZE + 4 * 4;
constexpr int IMAGE_ITEM_SIZE = ITEM_HEADER_SIZE + static_cast<int>(sizeof(CImageItem));
constexpr int EXTERNAL_WORD_OFFSET = 3 * 4;

// Printed in place of an image name that cannot be read.
const char UNREADABLE_NAME[] = "?";

// One image item as the export sees it.
struct export_image
{
	// Its External word was read and is not 0. An item whose External word
	// cannot be read is taken as embedded, so that it counts as failed.
	bool external = false;
	// All six words and the image name could be read.
	bool readable = false;
	CImageItem item = {};
	const char *name = UNREADABLE_NAME;
};

export_image export_read_image(CDataFileReader *reader, int index)
{
	export_image image;
	const unsigned char *payload = static_cast<const unsigned char *>(reader->GetItem(index, nullptr, nullptr));
	int item_size = reader->GetItemSize(index);
	if(!payload || item_size < EXTERNAL_WORD_END)
		return image;

	// The payload sits wherever the item area put it, so its words are copied
	// out rather than read in place.
	int32_t external = 0;
	memcpy(&external, payload + EXTERNAL_WORD_OFFSET, sizeof(external));
	image.external = external != 0;
	if(item_size < IMAGE_ITEM_SIZE)
		return image;
	memcpy(&image.item, payload, sizeof(image.item));

	const char *name = static_cast<const char *>(reader->GetData(image.item.NameDataIndex));
	int name_size = reader->GetDataSizeLoaded(image.item.NameDataIndex);
	if(!name || name_size <= 0 || !memchr(name, '\0', static_cast<size_t>(name_size)))
		return image;
	image.name = name;
	image.readable = true;
	return image;
}

// Writes one embedded image into the output folder. False when the image cannot
// be exported or its file cannot be written whole.
bool export_write_image(CDataFileReader *reader, const export_image &image, const export_context *context)
{
	const CImageItem &item = image.item;
	if(!image.readable || item.Width < 1 || item.Height < 1 || !plat_is_plain_file_name(image.name))
		return false;
	const unsigned char *pixels = static_cast<const unsigned char *>(reader->GetData(item.PixelDataIndex));
	int loaded_size = reader->GetDataSizeLoaded(item.PixelDataIndex);
	if(!pixels || loaded_size < 0)
		return false;
	// Width x Height fits 64 bits; comparing it with the size over 4 keeps the
	// product of all three from overflowing.
	uint64_t pixel_count = static_cast<uint64_t>(item.Width) * item.Height;
	if(pixel_count > static_cast<uint64_t>(loaded_size) / 4)
		return false;

	std::string path = std::string(context->output_folder) + PLAT_SEPARATOR + image.name + ".png";
	return png_writer_save(path.c_str(), pixels, item.Width, item.Height);
}

} // namespace

void export_format(char *buffer, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, EXPORT_NAME_SIZE, format, args);
	va_end(args);
}

void export_map_images(CDataFileReader *reader, export_context *context)
{
	// Extension cut: the last '.' and all after it.
	char *dot = strrchr(context->map_name, '.');
	if(dot)
		*dot = '\0';

	// Extracted is made and entered through absolute paths, so that neither
	// ever lands anywhere but in the program folder.
	std::string extracted = context->program_folder + "Extracted";
	plat_make_folder(extracted.c_str());
	extracted += PLAT_SEPARATOR;
	bool in_extracted = plat_change_folder(extracted.c_str());

	// The output folder: the map name when a folder of that name stands or can
	// be made directly in Extracted, otherwise the fallback folder. Outside
	// Extracted nothing is made, and every embedded image fails.
	bool folder_ready = false;
	if(plat_is_plain_folder_name(context->map_name) && (!in_extracted || plat_make_folder(context->map_name) != PLAT_FOLDER_FAILED))
	{
		export_format(context->output_folder, "%s", context->map_name);
		folder_ready = in_extracted;
	}
	else
	{
		export_format(context->output_folder, "%s", EXPORT_FALLBACK_FOLDER);
		folder_ready = in_extracted && plat_make_folder(EXPORT_FALLBACK_FOLDER) != PLAT_FOLDER_FAILED;
	}

	int start = 0;
	int num = 0;
	reader->GetType(IMAGE_ITEM_TYPE, &start, &num);
	printf("Founded %d Pictures!\nStarting extraction....\n", num);

	for(int i = 0; i < num; i++)
	{
		export_image image = export_read_image(reader, start + i);
		if(image.external)
		{
			printf("[EXTERN] %s.png -- EXTRACTION OMITTED\n", image.name);
			continue;
		}
		printf("[EMBEBED] %s.png -- EXTRACTION ", image.name);
		if(folder_ready && export_write_image(reader, image, context))
		{
			context->exported++;
			puts("COMPLETED!");
		}
		else
		{
			puts("FAILED!");
			context->failed++;
		}
	}

	if(context->exported == 0)
	{
		printf("Not found any images embedded in the map '%s.map'", context->map_name);
		// Goes only while empty: a reused folder that holds files stays.
		if(folder_ready)
			plat_remove_folder(context->output_folder);
	}

	if(context->failed >= 1)
	{
		char error_text[EXPORT_NAME_SIZE];
		export_format(error_text, "** Oops! %d Errors while extracting images from '%s.map'...\n", context->failed, context->map_name);
		fputs(error_text, stdout);
		fflush(stdout);
		plat_message_box(context->console, error_text, "Pictorake - Error!", PLAT_BOX_ERROR);
	}
}
