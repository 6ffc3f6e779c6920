/* A library that a test preloads into the program it runs (LD_PRELOAD), to
 * act on the files the program opens at the very moment it opens them. It
 * does nothing unless the test asks through the environment:
 *
 * TEST_OPEN_HOOK_RAISE_ON_CREATE=TEXT
 *   Once a call that may make a file (open or openat with O_CREAT, fopen for
 *   writing or appending) has opened a path that holds TEXT, SIGTERM is raised
 *   in the calling thread before the call returns: the program is interrupted
 *   right after the file came to be, before it can note that it did.
 * TEST_OPEN_HOOK_EMFILE_ONCE=TEXT
 *   The first open of a path that holds TEXT fails with EMFILE, as when the
 *   process has no file descriptor left; every later one goes through.
 *
 * A path is matched in full: a relative one as taken against the folder its
 * call starts from (the working folder, or openat's folder descriptor).
 * Otherwise every call goes on to the C library's own, unchanged. The calls
 * the C library makes within itself (fopen's own open, say) do not pass
 * here, so fopen is hooked by itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The fortified entry points that calls with a constant flags word may be
 * compiled to; glibc declares them only under _FORTIFY_SOURCE. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int folder_fd, const char *path, int flags);
int __openat64_2(int folder_fd, const char *path, int flags);

static void *next_symbol(const char *name)
{
	return dlsym(RTLD_NEXT, name);
}

/* The full path that `path` names from `folder_fd` into `out` (cut to its
 * size); the path as it is when the folder cannot be told. */
static void full_path(int folder_fd, const char *path, char *out, size_t size)
{
	char folder[PATH_MAX];
	ssize_t length = -1;
	if(path[0] != '/')
	{
		if(folder_fd == AT_FDCWD)
			length = getcwd(folder, sizeof(folder)) ? (ssize_t)strlen(folder) : -1;
		else
		{
			char link[64];
			snprintf(link, sizeof(link), "/proc/self/fd/%d", folder_fd);
			length = readlink(link, folder, sizeof(folder) - 1);
		}
	}
	if(length < 0)
	{
		snprintf(out, size, "%s", path);
		return;
	}
	folder[length] = '\0';
	snprintf(out, size, "%s/%s", folder, path);
}

static int path_holds(int folder_fd, const char *path, const char *variable)
{
	const char *text = getenv(variable);
	if(!path || !text || !text[0])
		return 0;
	char full[2 * PATH_MAX];
	full_path(folder_fd, path, full, sizeof(full));
	return strstr(full, text) != NULL;
}

/* True when this call is the one to fail with EMFILE; errno is then set. */
static int refused(int folder_fd, const char *path)
{
	static int s_Refused = 0;
	if(!path_holds(folder_fd, path, "TEST_OPEN_HOOK_EMFILE_ONCE") || __atomic_exchange_n(&s_Refused, 1, __ATOMIC_SEQ_CST))
		return 0;
	errno = EMFILE;
	return 1;
}

/* After a call that may have made the file: raises SIGTERM when asked. */
static void after_create(int folder_fd, const char *path, int made)
{
	if(!made)
		return;
	const int saved = errno;
	if(path_holds(folder_fd, path, "TEST_OPEN_HOOK_RAISE_ON_CREATE"))
		raise(SIGTERM);
	errno = saved;
}

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef FILE *(*fopen_fn)(const char *, const char *);

/* `name` is the C library's function to go on to: one of the open family
 * when `at` is 0, of the openat family otherwise. */
static int hooked_open(const char *name, int at, int folder_fd, const char *path, int flags, mode_t mode)
{
	if(refused(folder_fd, path))
		return -1;
	int fd = -1;
	void *real = next_symbol(name);
	if(!real)
		errno = ENOSYS;
	else if(at)
		fd = ((openat_fn)real)(folder_fd, path, flags, mode);
	else
		fd = ((open_fn)real)(path, flags, mode);
	if(flags & O_CREAT)
		after_create(folder_fd, path, fd >= 0);
	return fd;
}

static mode_t mode_argument(int flags, va_list args)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return hooked_open("open", 0, AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return hooked_open("open64", 0, AT_FDCWD, path, flags, mode);
}

int openat(int folder_fd, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return hooked_open("openat", 1, folder_fd, path, flags, mode);
}

int openat64(int folder_fd, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return hooked_open("openat64", 1, folder_fd, path, flags, mode);
}

/* The fortified ones take no mode: they are never called with O_CREAT. */
int __open_2(const char *path, int flags)
{
	return hooked_open("open", 0, AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
	return hooked_open("open64", 0, AT_FDCWD, path, flags, 0);
}

int __openat_2(int folder_fd, const char *path, int flags)
{
	return hooked_open("openat", 1, folder_fd, path, flags, 0);
}

int __openat64_2(int folder_fd, const char *path, int flags)
{
	return hooked_open("openat64", 1, folder_fd, path, flags, 0);
}

static FILE *hooked_fopen(const char *name, const char *path, const char *mode)
{
	if(refused(AT_FDCWD, path))
		return NULL;
	fopen_fn real = (fopen_fn)next_symbol(name);
	FILE *file = real ? real(path, mode) : (errno = ENOSYS, NULL);
	if(mode && (strchr(mode, 'w') || strchr(mode, 'a')))
		after_create(AT_FDCWD, path, file != NULL);
	return file;
}

FILE *fopen(const char *path, const char *mode)
{
	return hooked_fopen("fopen", path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
	return hooked_fopen("fopen64", path, mode);
}
