// The console texts the tool prints, built the way it builds them, for
// comparing a run's standard output and standard error.
#ifndef TESTS_SUPPORT_CONSOLE_TEXT_H
#define TESTS_SUPPORT_CONSOLE_TEXT_H

#include <string>
#include <vector>

extern const char CONSOLE_BANNER[]; // banner and the empty line after it
extern const char CONSOLE_BROKEN_MAP[]; // the broken-map line, line end included

// `Text` cut as the program cuts its fixed name and message buffers: at 254
// bytes, or before the UTF-8 character that would not fit whole.
std::string console_cut(const std::string &Text);
std::string console_announcement(const std::string &MapName);
std::string console_founded(int Count);
std::string console_embedded_line(const std::string &ImageName, bool Completed);
std::string console_external_line(const std::string &ImageName);
// Both end no line; the error text is cut as console_cut cuts it.
std::string console_not_found(const std::string &MapNameWithoutExtension);
std::string console_error_text(int Failed, const std::string &MapNameWithoutExtension);
// The lines that stand for the boxes on standard error when no box can show.
std::string console_error_line(int Failed, const std::string &MapNameWithoutExtension);
std::string console_information_line(const std::string &Text);
// The line on standard error that names the pictures' folder when no file
// browser shows it.
std::string console_pictures_line(const std::string &Folder);

// One image item as a map's block of console text reports it.
struct CConsoleImage
{
	std::string m_Name;
	bool m_External = false;
	bool m_Exported = true; // embedded only: "COMPLETED!" rather than "FAILED!"
};
// Everything printed for one map that opens, from its announcement on: the
// count, a line per image, the not-found line when nothing was exported and
// the error text when anything failed.
std::string console_map_block(const std::string &MapName, const std::string &MapNameWithoutExtension, const std::vector<CConsoleImage> &Images);

#endif
