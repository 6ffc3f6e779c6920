// What the POSIX files of the platform unit share among themselves: the
// system's messages, the environment, the signals this unit changes, and the
// temporary files' clean-up that folders and file writes rely on. Nothing
// outside the platform unit includes it.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace posix_internal {

inline bool env_is_set(const char *name)
{
	const char *value = getenv(name);
	return value && value[0];
}

// The system's message for an error number, safely from any thread;
// strerror_r is the GNU or the POSIX one, depending on the C library.
[[maybe_unused]] inline const char *message_of(int result, const char *buffer)
{
	return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] inline const char *message_of(const char *result, const char *)
{
	return result;
}

inline std::string system_message(int code)
{
	char buffer[256] = "";
	return message_of(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

// The signals whose disposition this unit changes for itself: a helper
// program starts with all of them at their defaults (interrupts_posix.cpp).
void add_changed_signals(sigset_t *set);

// The temporary files of plat_replace_file (interrupts_posix.cpp): the
// handlers that remove them on an ending signal, installed once; the removal
// of those left behind in the folder `folder_fd`, now or the first time this
// process writes into it; and the forgetting of the folders already cleared.
void temp_install_handlers();
void temp_clear_stale(int folder_fd);
void temp_clear_stale_once(int folder_fd);
void temp_forget_cleared_folders();

} // namespace posix_internal

#endif
