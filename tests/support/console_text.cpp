/*
 * Builds the expected console output as plain strings, with no state kept between calls, so the
 * functions can be called in any order. The block for a map is put together from the smaller line
 * builders, while the lines for standard error stand apart from it. Length limits are applied in
 * one helper, which the announcement uses on the name alone and the error text on the whole
 * message.
 */
#include "console_text.h"

const char CONSOLE_BANNER[] = "Pictorake v1.5\nby the Pictorake developers\n\n";
const char CONSOLE_BROKEN_MAP[] = "Error: The map are broken or not is a map of plonkvale! :S\n";

std::string console_cut(const std::string &Text)
{
	const size_t Limit = 254;
	// This early return also makes the read of Text[254] below valid.
	if(Text.size() <= Limit)
		return Text;
	// Back to the lead byte of the character at the cut; it goes when its
	// continuation bytes run past the cut.
	size_t Lead = Limit;
	// Three steps back are enough, as a UTF-8 character has at most three continuation bytes.
	while(Lead > 0 && Limit - Lead < 3 && (static_cast<unsigned char>(Text[Lead]) & 0xC0) == 0x80)
		Lead--;
	const unsigned char Byte = static_cast<unsigned char>(Text[Lead]);
	// A byte that can't start a multi-byte character counts as length 1, which never reaches past
	// the cut from an earlier position, so the cut stays at 254.
	const size_t Length = Byte >= 0xF0 && Byte <= 0xF4 ? 4 : (Byte >= 0xE0 && Byte <= 0xEF ? 3 : (Byte >= 0xC2 && Byte <= 0xDF ? 2 : 1));
	bool Whole = Lead + Length <= Text.size();
	for(size_t i = 1; Whole && i < Length; i++)
		Whole = (static_cast<unsigned char>(Text[Lead + i]) & 0xC0) == 0x80;
	// A three-byte character at 253 to 255 gives Lead 253 and an end of 256, so 253 bytes stay.
	// One that starts at 254 is left out by the plain cut.
	return Text.substr(0, Lead < Limit && Whole && Lead + Length > Limit ? Lead : Limit);
}

std::string console_announcement(const std::string &MapName)
{
	return "\n\nExtracting map... '" + console_cut(MapName) + "'...\n";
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
	// The cut covers the finished message, so a long map name costs the tail of the text, its line
	// end included.
	return console_cut("** Oops! " + std::to_string(Failed) + " Errors while extracting images from '" + MapNameWithoutExtension + ".map'...\n");
}

std::string console_error_line(int Failed, const std::string &MapNameWithoutExtension)
{
	std::string Text = console_error_text(Failed, MapNameWithoutExtension);
	// A text that was cut may have lost its line end already, so it is removed only when present.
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
	// The count takes in external images too, although they are never extracted.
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
	// External images count as neither exported nor failed, so a map with only those gets this
	// text. With one external and one failed image both texts appear, the error following on the
	// same line.
	if(Exported == 0)
		Text += console_not_found(MapNameWithoutExtension);
	if(Failed > 0)
		Text += console_error_text(Failed, MapNameWithoutExtension);
	return Text;
}
