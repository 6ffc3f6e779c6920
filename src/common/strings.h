// Byte and text helpers: plain byte work that depends on nothing, the floor
// under every other folder. The platform unit uses them, and the base layer
// hands str_length and str_comp on as its own (base/system.h).
#ifndef COMMON_STRINGS_H
#define COMMON_STRINGS_H

#include <cstdarg>

// Number of bytes before the terminating zero.
int str_length(const char *str);
// 0 when equal byte for byte; otherwise negative when a orders first, positive
// when b does, comparing bytes as unsigned values.
int str_comp(const char *a, const char *b);
// Masks what a terminal could take as a command, or as an order to show the
// text another way round: each C0 control byte (0x00 to 0x1F), DEL (0x7F),
// each C1 control in UTF-8 (C2 80 to C2 9F), each byte 0x80 to 0x9F that is
// no part of a valid UTF-8 sequence, and each bidirectional embedding,
// override or isolate (U+202A to U+202E, U+2066 to U+2069) becomes one '?'.
// Every other byte stays as it is, valid UTF-8 whole (its continuation bytes
// may lie in 0x80 to 0x9F). Works in place on `length` bytes (zero bytes
// included) and returns the new length, never more than `length`.
int str_mask_controls(char *text, int length);
// The ASCII letter A to Z as its lower-case letter; every other byte, UTF-8
// included, as it is (no locale is consulted).
char str_lower_ascii(char c);
// The length of the first `length` bytes of `text` without the bytes that
// end it and for which `is_trailing` holds (a path's trailing separators, say);
// the first byte always stays, so a root ("/") keeps its one.
int str_trim_trailing(const char *text, int length, bool (*is_trailing)(char));
// The length of the longest start of the `length` bytes at `text` that
// holds at most `limit` bytes and ends on a character's boundary: a cut
// there never falls inside a valid UTF-8 sequence, it ends before the
// character that does not fit whole. A byte that is no part of a valid
// sequence counts as one character of its own. `length` itself when it is
// within `limit`.
int str_utf8_cut(const char *text, int length, int limit);
// The bounded formatter of the fixed text buffers: formats as vsnprintf does
// into `buffer` of `size` bytes (at least 1), cut with str_utf8_cut to at
// most `size` - 1 bytes, and always ends it with a zero. The length written.
int str_format_cut(char *buffer, int size, const char *format, va_list args);

#endif
