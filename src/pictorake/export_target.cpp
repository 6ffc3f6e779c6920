// The export target: Extracted and the output folder of one map.
#include "export_target.h"

#include <base/system.h>
#include <platform/files.h>

export_target export_make_target(const std::string &extracted_folder, const std::string &map_name, std::string *output_folder)
{
	export_target target;
	// Only the stored copy is trimmed; the output folder below is joined to extracted_folder,
	// whose separator is needed there.
	target.extracted = extracted_folder.substr(0, static_cast<size_t>(str_trim_trailing(extracted_folder.data(), static_cast<int>(extracted_folder.size()), plat_is_separator)));
	std::string error;
	bool plain = plat_is_plain_folder_name(map_name.c_str());
	*output_folder = plain ? map_name : std::string(EXPORT_FALLBACK_FOLDER);
	// Without Extracted no output folder can stand in it, so nothing more is tried; folder and
	// output_folder still name what was meant.
	if(plat_make_folder(target.extracted.c_str(), &error) == PLAT_FOLDER_FAILED)
	{
		target.folder = extracted_folder + *output_folder;
		target.fault = "cannot make folder " + target.extracted + ": " + error;
		return target;
	}
	if(plain)
	{
		target.folder = extracted_folder + map_name;
		// No error is taken here, because a failure leads on to the fallback, and fault tells only
		// of that folder.
		if(plat_make_folder(target.folder.c_str()) != PLAT_FOLDER_FAILED)
		{
			target.ready = true;
			return target;
		}
		*output_folder = EXPORT_FALLBACK_FOLDER;
	}
	target.folder = extracted_folder + EXPORT_FALLBACK_FOLDER;
	target.ready = plat_make_folder(target.folder.c_str(), &error) != PLAT_FOLDER_FAILED;
	if(!target.ready)
		target.fault = "cannot make folder " + target.folder + ": " + error;
	return target;
}

plat_write_result export_target_write(const export_target &target, const std::string &path, const unsigned char *data, size_t size, std::string *error)
{
	for(int remade = 0;; remade++)
	{
		const plat_write_result written = plat_replace_file(path.c_str(), data, size, error);
		// With the limit of 100 the file is tried at most 101 times. A folder still missing then
		// is returned as a plain failure.
		if(written != PLAT_WRITE_FOLDER_MISSING || remade == EXPORT_FOLDER_REMADE_LIMIT)
			return written == PLAT_WRITE_FOLDER_MISSING ? PLAT_WRITE_FAILED : written;
		// Extracted may have vanished too, so it comes first. Its result is not checked, since the
		// output folder's decides.
		plat_make_folder(target.extracted.c_str());
		if(plat_make_folder(target.folder.c_str()) == PLAT_FOLDER_FAILED)
			return PLAT_WRITE_FAILED;
	}
}
