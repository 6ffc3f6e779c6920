// Byte and text helpers that every layer may use, the platform unit included.
#include "strings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The length of the valid UTF-8 sequence at `text` (at most `left` bytes),
// or 0 when none starts there. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
int str_utf8_sequence(const unsigned char *text, int left)
{
	unsigned char lead = text[0];
	int length;
	unsigned char low = 0x80, high = 0xBF; // the second byte's range
	if(lead >= 0xC2 && lead <= 0xDF)
		length = 2;
	else if(lead >= 0xE0 && lead <= 0xEF)
	{
		length = 3;
		low = lead == 0xE0 ? 0xA0 : 0x80;
		high = lead == 0xED ? 0x9F : 0xBF;
	}
	else if(lead >= 0xF0 && lead <= 0xF4)
	{
		length = 4;
		low = lead == 0xF0 ? 0x90 : 0x80;
		high = lead == 0xF4 ? 0x8F : 0xBF;
	}
	else
		return 0;
	if(left < length || text[1] < low || text[1] > high)
		return 0;
	for(int i = 2; i < length; i++)
	{
		if((text[i] & 0xC0) != 0x80)
			return 0;
	}
	return length;
}

} // namespace

int str_mask_controls(char *text, int length)
{
	unsigned char *bytes = reinterpret_cast<unsigned char *>(text);
	int out = 0;
	for(int at = 0; at < length;)
	{
		unsigned char byte = bytes[at];
		int sequence = byte >= 0x80 ? str_utf8_sequence(bytes + at, length - at) : 0;
		// U+202A to U+202E (E2 80 AA-AE) and U+2066 to U+2069 (E2 81 A6-A9).
		bool bidi = sequence == 3 && byte == 0xE2 &&
			((bytes[at + 1] == 0x80 && bytes[at + 2] >= 0xAA && bytes[at + 2] <= 0xAE) || (bytes[at + 1] == 0x81 && bytes[at + 2] >= 0xA6 && bytes[at + 2] <= 0xA9));
		bool control = byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F && sequence == 0) ||
			(sequence == 2 && byte == 0xC2 && bytes[at + 1] <= 0x9F) || bidi;
		int taken = sequence > 0 ? sequence : 1;
		if(control)
			bytes[out++] = '?';
		else
		{
			for(int i = 0; i < taken; i++)
				bytes[out++] = bytes[at + i];
		}
		at += taken;
	}
	return out;
}

int str_length(const char *str)
{
	if(!str)
		return 0;
	return int(strlen(str));
}

int str_comp(const char *a, const char *b)
{
	const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
	while(*pa && *pa == *pb)
	{
		pa++;
		pb++;
	}
	return int(*pa) - int(*pb);
}

char str_lower_ascii(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int str_trim_trailing(const char *text, int length, bool (*is_trailing)(char))
{
	while(length > 1 && is_trailing(text[length - 1]))
		length--;
	return length;
}

int str_utf8_cut(const char *text, int length, int limit)
{
	if(length <= limit)
		return length;
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
	int at = 0;
	while(at < length)
	{
		int sequence = bytes[at] >= 0x80 ? str_utf8_sequence(bytes + at, length - at) : 0;
		int taken = sequence > 0 ? sequence : 1;
		if(at + taken > limit)
			break;
		at += taken;
	}
	return at;
}

int str_format_cut(char *buffer, int size, const char *format, va_list args)
{
	if(!buffer || size <= 0)
		return 0;
	va_list measure;
	va_copy(measure, args);
	int whole = vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	if(whole < 0)
	{
		buffer[0] = '\0';
		return 0;
	}
	// The whole text first: where a character is cut can only be told from
	// the bytes after the cut.
	std::string text(static_cast<size_t>(whole) + 1, '\0');
	vsnprintf(&text[0], text.size(), format, args);
	int length = str_utf8_cut(text.data(), whole, size - 1);
	memcpy(buffer, text.data(), static_cast<size_t>(length));
	buffer[length] = '\0';
	return length;
}
