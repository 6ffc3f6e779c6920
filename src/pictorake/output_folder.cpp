// The choice of the Extracted folder.
#include "output_folder.h"

#include <base/system.h>
#include <platform/platform.h>

namespace
{

const char EXTRACTED[] = "Extracted";

// A folder as the messages show it: without its trailing separator, and with
// each control as '?', so that no name can steer the terminal.
std::string output_shown(std::string folder)
{
	if(folder.size() > 1 && folder.back() == PLAT_SEPARATOR)
		folder.pop_back();
	folder.resize(static_cast<size_t>(str_mask_controls(&folder[0], static_cast<int>(folder.size()))));
	return folder;
}

} // namespace

std::string output_extracted_folder(const std::string &program_folder, FILE *messages)
{
	std::string beside = program_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string beside_reason;
	if(!program_folder.empty() && plat_make_writable_folder(beside.c_str(), false, &beside_reason))
		return beside;
	if(program_folder.empty())
		beside_reason = "the program's folder is unknown";

	std::string user_folder = plat_user_data_folder();
	if(user_folder.empty())
	{
		fprintf(messages, "pictorake: cannot write %s: %s, and no user data folder is known\n",
			output_shown(beside).c_str(), beside_reason.c_str());
		fflush(messages);
		return std::string();
	}
	std::string fallback = user_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string fallback_reason;
	if(!plat_make_writable_folder(fallback.c_str(), true, &fallback_reason))
	{
		fprintf(messages, "pictorake: cannot write %s: %s, nor %s: %s\n", output_shown(beside).c_str(),
			beside_reason.c_str(), output_shown(fallback).c_str(), fallback_reason.c_str());
		fflush(messages);
		return std::string();
	}
	fprintf(messages, "pictorake: cannot write %s: %s; the pictures go to %s\n", output_shown(beside).c_str(),
		beside_reason.c_str(), output_shown(fallback).c_str());
	fflush(messages);
	return fallback;
}

std::string output_installed_extracted_folder(FILE *messages)
{
	std::string user_folder = plat_user_data_folder();
	if(user_folder.empty())
	{
		fprintf(messages, "pictorake: no user data folder is known to receive the pictures\n");
		fflush(messages);
		return std::string();
	}
	std::string folder = user_folder + EXTRACTED + PLAT_SEPARATOR;
	std::string reason;
	if(!plat_make_writable_folder(folder.c_str(), true, &reason))
	{
		fprintf(messages, "pictorake: cannot write %s: %s\n", output_shown(folder).c_str(), reason.c_str());
		fflush(messages);
		return std::string();
	}
	return folder;
}

void output_report_pictures_folder(const std::string &folder, FILE *messages)
{
	fprintf(messages, "pictorake: the pictures are in %s\n", output_shown(folder).c_str());
	fflush(messages);
}
