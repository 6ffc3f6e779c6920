/*
 * Builds the expected texts as strings and prints nothing. console_map_block joins the smaller
 * builders in output order, while the lines for standard error are built one at a time. Texts are
 * compared as they stand, so their spelling and line ends matter.
 */
#include "console_text.h"

const char CONSOLE_BANNER[] = "Pictorake v1.5\nby the Pictorake developers\n\n";
const char CONSOLE_BROKEN_MAP[] = "Error: The map are broken or not is a map of plonkvale! :S\n";

std::string console_announcement(const std::string &MapName)
{
	// Only the name is cut, so the closing quote and line end always follow.
	return "\n\nExtracting map... '" + MapName.substr(0, 254) + "'...\n";
}

std::string console_founded(int Count)
{
	return "Founded " + std::to_string(Count) + " Pictures!\nStarting extraction....\n";
}

std::string console_embedded_line(const std::string &ImageName, bool Completed)
{
	return "[EMBEBED] " + ImageName + ".png -- EXTRACTION " + (Completed ? "COMPLETED!" : "FAILED!") + "\n";
}

std::string console_external_line(const std::string &ImageName)
{
	return "[EXTERN] " + ImageName + ".png -- EXTRACTION OMITTED\n";
}

std::string console_not_found(const std::string &MapNameWithoutExtension)
{
	return "Not found any images embedded in the map '" + MapNameWithoutExtension + ".map'";
}

std::string console_error_text(int Failed, const std::string &MapNameWithoutExtension)
{
	std::string Text = "** Oops! " + std::to_string(Failed) + " Errors while extracting images from '" + MapNameWithoutExtension + ".map'...\n";
	// The cut covers the whole text, so a long name can push out the closing quote and the line
	// end.
	return Text.substr(0, 254);
}

std::string console_error_line(int Failed, const std::string &MapNameWithoutExtension)
{
	std::string Text = console_error_text(Failed, MapNameWithoutExtension);
	// The line end may already be cut off, so it is removed only when present; the return then
	// adds exactly one.
	if(!Text.empty() && Text.back() == '\n')
		Text.pop_back();
	return "Pictorake - Error!: " + Text + "\n";
}

std::string console_information_line(const std::string &Text)
{
	return "Pictorake - Information: " + Text + "\n";
}

std::string console_pictures_line(const std::string &Folder)
{
	return "pictorake: the pictures are in " + Folder + "\n";
}

std::string console_map_block(const std::string &MapName, const std::string &MapNameWithoutExtension, const std::vector<CConsoleImage> &Images)
{
	// The count includes external images.
	std::string Text = console_announcement(MapName) + console_founded(int(Images.size()));
	int Exported = 0;
	int Failed = 0;
	for(const CConsoleImage &Image : Images)
	{
		if(Image.m_External)
		{
			Text += console_external_line(Image.m_Name);
			continue;
		}
		Text += console_embedded_line(Image.m_Name, Image.m_Exported);
		Exported += Image.m_Exported;
		Failed += !Image.m_Exported;
	}
	// Also true for an empty list or external images only. If every embedded image failed, both
	// texts appear, the error text on the same line as this one.
	if(Exported == 0)
		Text += console_not_found(MapNameWithoutExtension);
	if(Failed > 0)
		Text += console_error_text(Failed, MapNameWithoutExtension);
	return Text;
}
