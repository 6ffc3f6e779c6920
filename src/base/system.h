// The base layer: memory, files and strings for the container reader.
// Free functions with an area prefix; nothing throws, every failure shows in a result.
#ifndef BASE_SYSTEM_H
#define BASE_SYSTEM_H

#include <cstdint>

// The str_ helpers, which depend on nothing.
#include <common/strings.h>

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
// debugger; nothing reads it back. A large block is meant to be filled whole
// (see plat_advise_large_block).
void *mem_alloc_debug(const char *filename, int line, int size);
#define mem_alloc(size) mem_alloc_debug(__FILE__, __LINE__, (size))
// Gives a block of mem_alloc_debug back; null is ignored.
void mem_free(void *block);
// Sets `size` bytes from `block` on to 0.
void mem_zero(void *block, int size);

// Products and sums of sizes, in 64 bits: true, with the exact result in
// `*result`, when both operands are 0 or more and the result fits in int64_t;
// false otherwise, and `*result` is left as it was. A caller that needs an
// int compares the result with INT_MAX.
bool mem_size_mul(int64_t a, int64_t b, int64_t *result);
bool mem_size_add(int64_t a, int64_t b, int64_t *result);

// Why io_open_checked gave no handle.
enum io_error_code
{
	IO_ERROR_NONE = 0,
	IO_ERROR_NOT_FOUND, // no entry of that name (or an empty path)
	IO_ERROR_NOT_FILE, // a folder, a pipe, a device: only regular files are read
	IO_ERROR_NAME_CASE, // stored under another letter case: see stored_name
	IO_ERROR_CANNOT_READ, // the system refused: see message
	IO_ERROR_CANNOT_WRITE, // the system refused: see message
	IO_ERROR_NO_RESOURCES, // as IO_ERROR_CANNOT_READ, for want of a file descriptor or of memory: may pass later
	IO_ERROR_BAD_MODE, // neither IO_MODE_READ nor IO_MODE_WRITE
};

enum
{
	IO_NAME_SIZE = 260,
	IO_MESSAGE_SIZE = 256,
};

// A failed open's reason, filled by the caller's own record (nothing is kept
// between calls, so threads never share it). Both texts are zero-terminated
// and cut to fit.
struct io_error
{
	io_error_code code;
	char stored_name[IO_NAME_SIZE]; // IO_ERROR_NAME_CASE: the name on disk
	char message[IO_MESSAGE_SIZE]; // IO_ERROR_CANNOT_*: the system's message
};

// Opens `filename` in IO_MODE_READ or IO_MODE_WRITE; any other mode opens nothing.
// Reading passes only when the last path component spells the stored name in
// exactly its letter case (see io_name_matches), and only for a regular file
// (or a link to one).
io_handle io_open(const char *filename, int mode);
// io_open that also says why it failed: `why` (may be null) is always
// written, its code IO_ERROR_NONE when a handle is returned.
io_handle io_open_checked(const char *filename, int mode, io_error *why);
// The reason as a user reads it after the file's name: "no such file", "not a
// regular file", "the name on disk is `Castle.map` (other letter case)",
// "cannot be read: <message>" (also for IO_ERROR_NO_RESOURCES), "cannot be
// written: <message>", "not a valid open mode". Cut to `size` bytes, always
// zero-terminated.
void io_error_text(const io_error *why, char *buffer, int size);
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

#endif
