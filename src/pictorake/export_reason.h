// Why an image was not written: every reason the export gives, each worded
// once (export_reason.cpp), as the reader words its own. The text follows the
// map's and the image's names on standard error:
// "pictorake: castle.map: grass.png: <text>".
#ifndef PICTORAKE_EXPORT_REASON_H
#define PICTORAKE_EXPORT_REASON_H

#include <string>

enum export_reason
{
	EXPORT_REASON_ITEM_CUT_SHORT,
	EXPORT_REASON_NAME_UNREADABLE,
	EXPORT_REASON_SIZE_NOT_VALID, // width, height
	EXPORT_REASON_NAME_NOT_A_FILE, // the platform's reason ("name holds a path separator")
	EXPORT_REASON_PIXELS_MISSING,
	EXPORT_REASON_PIXELS_UNREADABLE, // the reader's reason ("cut short (...)")
	EXPORT_REASON_PIXELS_CUT_SHORT, // bytes needed, bytes held
	EXPORT_REASON_TOO_LARGE,
	EXPORT_REASON_NO_MEMORY_FOR_PIXELS,
	EXPORT_REASON_PIXELS_DAMAGED,
	EXPORT_REASON_NO_MEMORY_TO_ENCODE,
	EXPORT_REASON_CANNOT_WRITE, // the PNG's path, the system's reason
	EXPORT_REASON_FOLDER_NOT_MADE, // the PNG's path
	EXPORT_REASON_COUNT,
};

// The reason's text with what it is given, in the order the enum's comment
// names, each as text.
std::string export_reason_text(export_reason reason, const std::string &first = std::string(), const std::string &second = std::string());

// Sets `*text` to the text of a reason that is given nothing, in the room the
// string has; where that is too small it stays as it was. Allocates nothing,
// for memory that has run out.
void export_reason_in_place(std::string *text, export_reason reason);

#endif
