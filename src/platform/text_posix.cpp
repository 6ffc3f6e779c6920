// The platform unit on POSIX systems, its text: a name from a map names its
// file byte for byte, as the file system takes any bytes but '/' and 0.
#include "text.h"

std::string plat_file_name_from_map(const std::string &bytes)
{
	return bytes;
}
