// The export target: where the images of one map go. Extracted and the output
// folder inside it are chosen and made here, and a PNG is written into that
// folder, which is made again when it vanishes under the run.
#ifndef PICTORAKE_EXPORT_TARGET_H
#define PICTORAKE_EXPORT_TARGET_H

#include <platform/files.h>

#include <cstddef>
#include <string>

// The output folder used when no folder of the map's name can be made.
#define EXPORT_FALLBACK_FOLDER "PVRescueIMG"

// Where the images of a map go.
struct export_target
{
	std::string extracted; // absolute, no trailing separator
	std::string folder; // absolute output folder, no trailing separator
	bool ready = false; // the output folder stands
	std::string fault; // why it does not
};

// Makes Extracted (`extracted_folder`, absolute, with a trailing separator) and
// the output folder. The map name's folder is used when it is one plain name
// and stands or can be made; otherwise the fallback folder. `output_folder`
// receives the name of the folder inside Extracted meant for the images.
export_target export_make_target(const std::string &extracted_folder, const std::string &map_name, std::string *output_folder);

// How often an output folder that vanishes under the run is made again for
// one file; each time another run removed it.
constexpr int EXPORT_FOLDER_REMADE_LIMIT = 100;

// Writes `size` bytes to `path` inside the target's folder, making the folder
// again whenever it vanished under the run (another run that exported nothing
// into a folder of the same name removes it while it is empty), up to
// EXPORT_FOLDER_REMADE_LIMIT times. Otherwise the platform's result, with its
// error in `error`.
plat_write_result export_target_write(const export_target &target, const std::string &path, const unsigned char *data, size_t size, std::string *error);

#endif
