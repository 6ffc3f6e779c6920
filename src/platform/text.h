// The platform unit, text: what the system makes of the bytes a map stores
// as a picture's name. Inside the program every text is UTF-8.
#ifndef PLATFORM_TEXT_H
#define PLATFORM_TEXT_H

#include <string>

// The file name that an image name from a map (bytes, as stored) gives. On
// POSIX the bytes themselves. On Windows valid UTF-8 is taken as that text;
// any other name is decoded in the ANSI code page of the system locale (the
// "language for non-Unicode programs", whatever the user's format locale and
// whatever code page the process runs in) and, where that code page cannot
// decode it, byte by byte as Windows-1252. Never a replacement
// character: two different names never become one file.
std::string plat_file_name_from_map(const std::string &bytes);

#endif
