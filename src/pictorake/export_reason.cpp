// The export's reasons, each worded once.
#include "export_reason.h"

#include <cstring>

namespace
{

// Each reason's text, in the order of export_reason; %1 and %2 stand for what
// it is given.
struct reason_text
{
	export_reason reason; // its index here
	const char *format;
};
constexpr reason_text REASONS[] = {
	{EXPORT_REASON_ITEM_CUT_SHORT, "image item cut short"},
	{EXPORT_REASON_NAME_UNREADABLE, "name unreadable"},
	{EXPORT_REASON_SIZE_NOT_VALID, "size %1x%2 not valid"},
	{EXPORT_REASON_NAME_NOT_A_FILE, "%1"},
	{EXPORT_REASON_PIXELS_MISSING, "pixel data missing"},
	{EXPORT_REASON_PIXELS_UNREADABLE, "pixel data %1"},
	{EXPORT_REASON_PIXELS_CUT_SHORT, "pixel data cut short (needs %1 bytes, holds %2)"},
	{EXPORT_REASON_TOO_LARGE, "too large for a PNG"},
	{EXPORT_REASON_NO_MEMORY_FOR_PIXELS, "not enough memory for its pixels"},
	{EXPORT_REASON_PIXELS_DAMAGED, "pixel data damaged (does not inflate to its size)"},
	{EXPORT_REASON_NO_MEMORY_TO_ENCODE, "not enough memory to encode it"},
	{EXPORT_REASON_CANNOT_WRITE, "cannot write %1: %2"},
	{EXPORT_REASON_FOLDER_NOT_MADE, "cannot write %1: its folder cannot be made"},
};

// Evaluated by the compiler. The lookups below index REASONS by the enum value, so a swapped entry
// would report the wrong reason.
constexpr bool reasons_in_order()
{
	for(int i = 0; i < EXPORT_REASON_COUNT; i++)
	{
		if(REASONS[i].reason != i)
			return false;
	}
	return true;
}
// The count is compared first, so a missing entry fails here before reasons_in_order would read
// past the table's end.
static_assert(sizeof(REASONS) / sizeof(REASONS[0]) == EXPORT_REASON_COUNT && reasons_in_order(), "REASONS holds every reason, in order");

} // namespace

std::string export_reason_text(export_reason reason, const std::string &first, const std::string &second)
{
	std::string text;
	for(const char *c = REASONS[reason].format; *c; c++)
	{
		// At the last character c[1] is the terminating null, so looking ahead stays inside the
		// format.
		if(c[0] == '%' && (c[1] == '1' || c[1] == '2'))
		{
			// Inserted text is not scanned again, so a path holding %2 stays whole. Width 0 and
			// height 64 give "size 0x64 not valid".
			text += c[1] == '1' ? first : second;
			c++;
		}
		else
			text += *c;
	}
	return text;
}

void export_reason_in_place(std::string *text, export_reason reason)
{
	const char *format = REASONS[reason].format;
	// An assign within the capacity needs no new buffer; capacity leaves out the terminating null,
	// as strlen does.
	if(strlen(format) <= text->capacity())
		text->assign(format);
}
