// The answer of the Windows file-open dialog (Explorer style, several files
// at once), read without the dialog: the Win32 backend reads its wide buffer
// with it, and the tests read any buffer with it on every system.
#ifndef PLATFORM_DIALOG_ANSWER_H
#define PLATFORM_DIALOG_ANSWER_H

#include <cstddef>
#include <string>
#include <vector>

// Length of the zero-terminated text at `text`, looking at no more than
// `limit` characters; `limit` itself when no zero is among them.
template<typename Char>
size_t dialog_bounded_length(const Char *text, size_t limit)
{
	size_t length = 0;
	while(length < limit && text[length] != 0)
		length++;
	return length;
}

// Turns the dialog's answer into paths, appended to `paths` in the dialog's
// order. Two forms are understood:
// - one file: "path\0\0" with `file_offset` inside the path (at its name): the
//   path is taken whole;
// - several files: "folder\0name\0...name\0\0" with `file_offset` at the first
//   name: each is taken as folder + `separator` + name, the separator not
//   doubled when the folder already ends in one (a root folder).
// Nothing at or past `size` characters is read. A malformed answer gives what
// can be taken whole and nothing else: no terminator for the first string, an
// empty first string or an offset at or past `size` give nothing; a name
// without a terminator inside the buffer is dropped, and the names before it
// are kept. Paths are never cut. True when at least one path was appended.
template<typename Char>
bool dialog_parse_answer(const Char *buffer, size_t size, unsigned file_offset, Char separator, std::vector<std::basic_string<Char>> *paths)
{
	if(!buffer || size == 0)
		return false;

	const size_t first_length = dialog_bounded_length(buffer, size);
	if(first_length == 0 || first_length == size)
		return false; // empty, or no terminator inside the buffer

	// One file: the offset points at the name inside the full path.
	if(file_offset <= first_length)
	{
		paths->emplace_back(buffer, first_length);
		return true;
	}

	// Several files: the first string is their folder, the names follow it.
	const std::basic_string<Char> folder(buffer, first_length);
	const bool folder_has_separator = folder.back() == separator;
	bool taken = false;
	size_t position = file_offset;
	while(position < size && buffer[position] != 0)
	{
		const size_t name_length = dialog_bounded_length(buffer + position, size - position);
		if(name_length == size - position)
			break; // a name cut off by the end of the buffer is not taken

		std::basic_string<Char> path = folder;
		if(!folder_has_separator)
			path += separator;
		path.append(buffer + position, name_length);
		paths->push_back(path);
		taken = true;
		position += name_length + 1;
	}
	return taken;
}

#endif
