// The choice of the Extracted folder.
#include "output_folder.h"

#include <base/system.h>
#include <platform/desktop.h>
#include <platform/files.h>

namespace
{

const char EXTRACTED[] = "Extracted";

// A folder as the messages show it: without its trailing separator, and with
// each control as '?', so that no name can steer the terminal.
std::string output_shown(std::string folder)
{
	// The trimming works on a copy, so the path the caller goes on to use is unchanged.
	folder.resize(static_cast<size_t>(str_trim_trailing(folder.data(), static_cast<int>(folder.size()), plat_is_separator)));
	// Masking works in the string's own buffer, and the length it returns is the one kept.
	folder.resize(static_cast<size_t>(str_mask_controls(&folder[0], static_cast<int>(folder.size()))));
	return folder;
}

// One message line: appended to `messages`, or written to standard error.
void output_say(const std::string &line, std::string *messages)
{
	if(messages)
		*messages += line;
	else
		plat_write(PLAT_STDERR, line);
}

} // namespace

// Keeps the first folder's reason until the second has been tried, so that one line can tell of
// both.
std::string output_extracted_folder(const std::string &program_folder, std::string *messages)
{
	std::string beside = program_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string beside_reason;
	// With an empty program_folder, beside is a relative path, which would land in the current
	// directory; the emptiness test comes first so that it is never made.
	if(!program_folder.empty() && plat_make_writable_folder(beside.c_str(), false, &beside_reason))
		return beside;
	if(program_folder.empty())
		beside_reason = "the program's folder is unknown";

	std::string user_folder = plat_user_data_folder();
	if(user_folder.empty())
	{
		output_say("pictorake: cannot write " + output_shown(beside) + ": " + beside_reason + ", and no user data folder is known\n", messages);
		return std::string();
	}
	std::string fallback = user_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string fallback_reason;
	// Unlike the folder beside the program, this one may have its missing parents made, hence
	// true.
	if(!plat_make_writable_folder(fallback.c_str(), true, &fallback_reason))
	{
		output_say("pictorake: cannot write " + output_shown(beside) + ": " + beside_reason + ", nor " + output_shown(fallback) + ": " +
				fallback_reason + "\n",
			messages);
		return std::string();
	}
	// Only the shown paths are trimmed; the returned one keeps its separator, so that names can be
	// joined to it directly.
	output_say("pictorake: cannot write " + output_shown(beside) + ": " + beside_reason + "; the pictures go to " + output_shown(fallback) + "\n",
		messages);
	return fallback;
}

std::string output_installed_extracted_folder(std::string *messages)
{
	std::string user_folder = plat_user_data_folder();
	if(user_folder.empty())
	{
		output_say("pictorake: no user data folder is known to receive the pictures\n", messages);
		return std::string();
	}
	std::string folder = user_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string reason;
	// There is no second folder to fall back on here, so a failure ends the choice with the empty
	// string.
	if(!plat_make_writable_folder(folder.c_str(), true, &reason))
	{
		output_say("pictorake: cannot write " + output_shown(folder) + ": " + reason + "\n", messages);
		return std::string();
	}
	return folder;
}

void output_report_pictures_folder(const std::string &folder, std::string *messages)
{
	output_say("pictorake: the pictures are in " + output_shown(folder) + "\n", messages);
}
