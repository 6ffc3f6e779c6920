// Console-safe names and failure lines.
#include "report.h"

#include <base/system.h>
#include <platform/desktop.h>
#include <platform/files.h>

namespace
{

// Masks the finished text, so a line break inside a name or reason becomes '?' and the message
// stays one line; its own "\n" is added after masking and survives.
void report_line(const std::string &text)
{
	plat_write(PLAT_STDERR, "pictorake: " + report_console_name(text) + "\n");
}

} // namespace

std::string report_console_name(const std::string &name)
{
	std::string shown = name;
	// The mask works in place and returns the length that is left, so the string is cut to it.
	shown.resize(static_cast<size_t>(str_mask_controls(&shown[0], static_cast<int>(shown.size()))));
	return shown;
}

void report_map_failure(const std::string &map_file_name, const std::string &reason)
{
	report_line(map_file_name + ": " + reason);
}

void report_image_failure(const std::string &map_file_name, const std::string &image_name, const std::string &reason)
{
	report_line(map_file_name + ": " + image_name + ".png: " + reason);
}

void report_faults(const plat_faults &faults)
{
	for(const plat_fault &fault : faults)
		plat_write(PLAT_STDERR, "pictorake: " + fault.subject + ": " + fault.reason + "\n");
}

void report_box(plat_window owner, const char *text, const char *title, plat_box_kind kind)
{
	plat_faults faults;
	bool shown = plat_message_box(owner, text, title, kind, &faults);
	// Reported even when the box was shown, since a call can succeed after a helper failed.
	report_faults(faults);
	if(shown)
		return;
	std::string line = text ? text : "";
	// One line end is added below, so "Done\r\n" is cut to "Done" first; a null text ends up
	// empty.
	while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	plat_write(PLAT_STDERR, std::string(title ? title : "") + ": " + line + "\n");
}
