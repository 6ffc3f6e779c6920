// The base layer: memory, files and strings for the container reader.
// Free functions with an area prefix; nothing throws, every failure shows in a result.
#ifndef BASE_SYSTEM_H
#define BASE_SYSTEM_H

// An open, buffered file stream whose bytes pass unchanged. Null means no file.
typedef struct IOINTERNAL *io_handle;

enum
{
	IO_MODE_READ = 1, // an existing file, after the exact-name check ("rb")
	IO_MODE_WRITE = 2, // create or empty the file ("wb"), no name check
};

enum
{
	IO_SEEK_START = 0,
	IO_SEEK_CURRENT = 1,
	IO_SEEK_END = 2,
};

// Returns a block of at least `size` bytes, or null when the request cannot be
// met (memory exhausted, or a negative size). A request for 0 bytes gives a
// block that mem_free accepts. The call site is named for the reader of a
// debugger; nothing reads it back.
void *mem_alloc_debug(const char *filename, int line, int size);
#define mem_alloc(size) mem_alloc_debug(__FILE__, __LINE__, (size))
// Gives a block of mem_alloc_debug back; null is ignored.
void mem_free(void *block);
// Sets `size` bytes from `block` on to 0.
void mem_zero(void *block, int size);

// Opens `filename` in IO_MODE_READ or IO_MODE_WRITE; any other mode opens nothing.
// Reading passes only when the last path component spells the stored name in
// exactly its letter case (see io_name_matches).
io_handle io_open(const char *filename, int mode);
// Reads up to `size` bytes; the count is short at the end of the file or on an
// error, and 0 when nothing could be read.
int io_read(io_handle io, void *buffer, int size);
// 0 on success, non-zero on failure (an unknown origin fails).
int io_seek(io_handle io, int offset, int origin);
// Closes the stream and releases the handle; always 1.
int io_close(io_handle io);

// The exact-name rule of io_open: true when `path` ends with exactly the bytes
// of `stored_name`, the name the file system reports for it. A stored name
// longer than the path never passes, and nothing before the path is read.
bool io_name_matches(const char *path, const char *stored_name);

// Number of bytes before the terminating zero.
int str_length(const char *str);
// 0 when equal byte for byte; otherwise negative when a orders first, positive
// when b does, comparing bytes as unsigned values.
int str_comp(const char *a, const char *b);

#endif
