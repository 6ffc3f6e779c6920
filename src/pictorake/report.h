// What the console shows of names, and the lines on standard error that say
// why a map or an image failed.
#ifndef PICTORAKE_REPORT_H
#define PICTORAKE_REPORT_H

#include <platform/desktop.h>

#include <string>

// `name` as the console and the boxes show it: every control (the bytes 0x00
// to 0x1F and 0x7F, and the C1 controls, see str_mask_controls) becomes '?',
// so that a name can neither move the cursor, nor colour or hide what
// follows, nor start a line of its own. Every other byte stays as it is.
// Files on disk keep the real name.
std::string report_console_name(const std::string &name);

// One line on standard error, "pictorake: <map file name>: <reason>", after
// standard output is flushed so that a terminal shows it right after the line
// it explains.
void report_map_failure(const std::string &map_file_name, const std::string &reason);
// "pictorake: <map file name>: <image name>.png: <reason>", flushed the same way.
void report_image_failure(const std::string &map_file_name, const std::string &image_name, const std::string &reason);
// One line "pictorake: <subject>: <reason>" for each thing a desktop call could
// not do (a helper that failed, an argument left out).
void report_faults(const plat_faults &faults);
// A message box; where none can be shown, its faults and then one line
// "TITLE: TEXT" on standard error, the text without its trailing line end.
void report_box(plat_window owner, const char *text, const char *title, plat_box_kind kind);

#endif
