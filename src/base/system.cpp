// The base layer: the runtime library's heap, buffered file streams and string
// routines behind a few result-reporting functions, plus the exact-name rule
// for files opened for reading.
#include "system.h"

#include <platform/platform.h>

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
	// yields a real block.
	return malloc(size > 0 ? size_t(size) : 1);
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

static io_handle io_open_read(const char *filename)
{
	if(!filename)
		return nullptr;
	int length = str_length(filename);
	if(length == 0)
		return nullptr;
	// A path naming a folder is never a file; it is not even looked up.
	if(filename[length - 1] == PLAT_SEPARATOR)
		return nullptr;

	std::string stored_name;
	if(!plat_find_stored_name(filename, &stored_name))
		return nullptr;
	if(!io_name_matches(filename, stored_name.c_str()))
		return nullptr;
	return reinterpret_cast<io_handle>(fopen(filename, "rb"));
}

io_handle io_open(const char *filename, int mode)
{
	if(mode == IO_MODE_READ)
		return io_open_read(filename);
	if(mode == IO_MODE_WRITE)
	{
		if(!filename || !filename[0])
			return nullptr;
		return reinterpret_cast<io_handle>(fopen(filename, "wb"));
	}
	return nullptr;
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
