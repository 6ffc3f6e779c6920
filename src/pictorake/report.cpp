// Console-safe names and failure lines.
#include "report.h"

#include <platform/platform.h>

namespace
{

void report_line(const std::string &text)
{
	plat_write(PLAT_STDERR, "pictorake: " + report_console_name(text) + "\n");
}

} // namespace

std::string report_console_name(const std::string &name)
{
	std::string shown = name;
	for(char &c : shown)
	{
		unsigned char byte = static_cast<unsigned char>(c);
		if(byte < 0x20 || byte == 0x7F)
			c = '?';
	}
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
