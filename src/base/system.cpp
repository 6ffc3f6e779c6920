// The base layer: the runtime library's heap, buffered file streams and string
// routines behind a few result-reporting functions, plus the exact-name rule
// for files opened for reading.
#include "system.h"

#include <platform/files.h>
#include <platform/threads.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void *mem_alloc_debug(const char *filename, int line, int size)
{
	// The call site is kept only in the arguments, for a debugger's backtrace.
	(void)filename;
	(void)line;
	if(size < 0)
		return nullptr;
	// malloc(0) may give null; ask for one byte so that a 0-byte request still
	// yields a real block. A large block is read or inflated into whole.
	void *block = malloc(size > 0 ? size_t(size) : 1);
	plat_advise_large_block(block, size_t(size));
	return block;
}

void mem_free(void *block)
{
	free(block);
}

void mem_zero(void *block, int size)
{
	if(!block || size <= 0)
		return;
	memset(block, 0, size_t(size));
}

bool io_name_matches(const char *path, const char *stored_name)
{
	if(!path || !stored_name)
		return false;
	int path_length = str_length(path);
	int name_length = str_length(stored_name);
	// No entry has an empty name; one reported empty proves nothing.
	if(name_length == 0 || name_length > path_length)
		return false;
	return str_comp(path + (path_length - name_length), stored_name) == 0;
}

bool mem_size_mul(int64_t a, int64_t b, int64_t *result)
{
	int64_t product;
	if(a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product))
		return false;
	*result = product;
	return true;
}

bool mem_size_add(int64_t a, int64_t b, int64_t *result)
{
	int64_t sum;
	if(a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum))
		return false;
	*result = sum;
	return true;
}

namespace
{

// Copies `text` into a fixed field, cut to fit.
void copy_text(char *field, size_t size, const char *text)
{
	snprintf(field, size, "%s", text);
}

// Fills the caller's record, when there is one.
void record_reason(io_error *why, io_error_code code, const char *stored_name = "", const char *message = "")
{
	if(!why)
		return;
	why->code = code;
	copy_text(why->stored_name, sizeof(why->stored_name), stored_name);
	copy_text(why->message, sizeof(why->message), message);
}

io_handle refuse_open(io_error *why, io_error_code code, const char *stored_name = "", const char *message = "")
{
	record_reason(why, code, stored_name, message);
	return nullptr;
}

io_handle open_stream(const char *filename, const char *stream_mode, io_error_code error_code, io_error *why)
{
	// Through the platform: the system's own name for the file, not an 8-bit one.
	std::string message;
	bool no_resources = false;
	FILE *file = plat_open_stream(filename, stream_mode, &message, &no_resources);
	if(!file)
		return refuse_open(why, no_resources && error_code == IO_ERROR_CANNOT_READ ? IO_ERROR_NO_RESOURCES : error_code, "", message.c_str());
	record_reason(why, IO_ERROR_NONE);
	return reinterpret_cast<io_handle>(file);
}

io_handle open_for_reading(const char *filename, io_error *why)
{
	if(!filename || !filename[0])
		return refuse_open(why, IO_ERROR_NOT_FOUND);
	// A path naming a folder is never a file; it is not even looked up.
	if(plat_is_separator(filename[str_length(filename) - 1]))
		return refuse_open(why, IO_ERROR_NOT_FILE);

	std::string stored_name, message;
	plat_name_result lookup = plat_stored_name(filename, &stored_name, &message);
	if(lookup == PLAT_NAME_MISSING)
		return refuse_open(why, IO_ERROR_NOT_FOUND);
	if(lookup != PLAT_NAME_FOUND)
		return refuse_open(why, lookup == PLAT_NAME_NO_RESOURCES ? IO_ERROR_NO_RESOURCES : IO_ERROR_CANNOT_READ, "", message.c_str());
	if(!io_name_matches(filename, stored_name.c_str()))
		return refuse_open(why, IO_ERROR_NAME_CASE, stored_name.c_str());

	// Only a regular file (or a link to one) is a map: a folder would open and
	// read as nothing, and a pipe or a device such as /dev/zero would never end
	// the checksum pass.
	switch(plat_path_entry_kind(filename, &message))
	{
	case PLAT_ENTRY_FILE: break;
	case PLAT_ENTRY_OTHER: return refuse_open(why, IO_ERROR_NOT_FILE);
	case PLAT_ENTRY_MISSING: return refuse_open(why, IO_ERROR_NOT_FOUND);
	default: return refuse_open(why, IO_ERROR_CANNOT_READ, "", message.c_str());
	}
	return open_stream(filename, "rb", IO_ERROR_CANNOT_READ, why);
}

} // namespace

io_handle io_open_checked(const char *filename, int mode, io_error *why)
{
	if(mode == IO_MODE_READ)
		return open_for_reading(filename, why);
	if(mode == IO_MODE_WRITE)
	{
		if(!filename || !filename[0])
			return refuse_open(why, IO_ERROR_NOT_FOUND);
		return open_stream(filename, "wb", IO_ERROR_CANNOT_WRITE, why);
	}
	return refuse_open(why, IO_ERROR_BAD_MODE);
}

io_handle io_open(const char *filename, int mode)
{
	return io_open_checked(filename, mode, nullptr);
}

void io_error_text(const io_error *why, char *buffer, int size)
{
	if(!buffer || size <= 0)
		return;
	io_error_code code = why ? why->code : IO_ERROR_NONE;
	switch(code)
	{
	case IO_ERROR_NONE: buffer[0] = '\0'; break;
	case IO_ERROR_NOT_FOUND: snprintf(buffer, size_t(size), "no such file"); break;
	case IO_ERROR_NOT_FILE: snprintf(buffer, size_t(size), "not a regular file"); break;
	case IO_ERROR_NAME_CASE: snprintf(buffer, size_t(size), "the name on disk is `%s` (other letter case)", why->stored_name); break;
	case IO_ERROR_CANNOT_READ:
	case IO_ERROR_NO_RESOURCES: snprintf(buffer, size_t(size), "cannot be read: %s", why->message); break;
	case IO_ERROR_CANNOT_WRITE: snprintf(buffer, size_t(size), "cannot be written: %s", why->message); break;
	default: snprintf(buffer, size_t(size), "not a valid open mode"); break;
	}
}

int io_read(io_handle io, void *buffer, int size)
{
	if(!io || !buffer || size <= 0)
		return 0;
	return int(fread(buffer, 1, size_t(size), reinterpret_cast<FILE *>(io)));
}

int io_seek(io_handle io, int offset, int origin)
{
	if(!io)
		return -1;
	int whence;
	switch(origin)
	{
	case IO_SEEK_START: whence = SEEK_SET; break;
	case IO_SEEK_CURRENT: whence = SEEK_CUR; break;
	case IO_SEEK_END: whence = SEEK_END; break;
	default: return -1;
	}
	return fseek(reinterpret_cast<FILE *>(io), offset, whence) == 0 ? 0 : -1;
}

int io_close(io_handle io)
{
	if(io)
		fclose(reinterpret_cast<FILE *>(io));
	return 1;
}
