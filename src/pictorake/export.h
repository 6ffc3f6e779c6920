// The image export of one map: every embedded image of an open container
// written as a PNG into Extracted/<output folder>/ in the program folder, every
// external image listed by name, and the map's result on the console and, when
// images failed, in an error box.
#ifndef PICTORAKE_EXPORT_H
#define PICTORAKE_EXPORT_H

#include <platform/platform.h>

#include <string>

class CDataFileReader;

// Size of the fixed name and message buffers: 254 characters and the zero.
constexpr int EXPORT_NAME_SIZE = 255;
// The output folder used when no folder of the map's name can be made.
#define EXPORT_FALLBACK_FOLDER "PVRescueIMG"

// The bounded formatter of the name and message buffers: writes at most 254
// characters of the formatted text into `buffer` (EXPORT_NAME_SIZE bytes) and
// always the terminating zero.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void export_format(char *buffer, const char *format, ...);

// Everything one export reads and leaves behind.
struct export_context
{
	// In: the absolute folder that holds Extracted, with a trailing separator.
	std::string program_folder;
	// In: the map's file name, extension on. Out: the name without extension.
	char map_name[EXPORT_NAME_SIZE] = {};
	// Out: the folder inside Extracted that received the images.
	char output_folder[EXPORT_NAME_SIZE] = {};
	// Out: images written, and embedded images that could not be written. The
	// caller sets both to 0 before the export.
	int exported = 0;
	int failed = 0;
	// In: owner of the error box.
	plat_window console = nullptr;
};

// Runs the export of the map open in `reader`. Leaves the Extracted folder as
// the current directory when it could be entered.
void export_map_images(CDataFileReader *reader, export_context *context);

#endif
