// Files and folders for tests: whole-file reads and writes, folder trees made,
// listed and removed. Nothing here knows the program under test.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes `Bytes` as the whole new content of `Path` (made or emptied first).
bool test_write_file(const std::string &Path, const std::string &Bytes);
bool test_write_file(const std::string &Path, const std::vector<uint8_t> &Bytes);
// Writes the bytes into the file that is already there, in place (the same
// file, so a reader that holds it open sees the new bytes), and cuts it to
// their length; makes the file when there is none.
bool test_overwrite_file(const std::string &Path, const void *pData, size_t Size);
// The whole file; empty when it cannot be read (see test_exists).
std::string test_read_file(const std::string &Path);
// Copies the bytes and the permission bits of `From` over `To`.
bool test_copy_file(const std::string &From, const std::string &To);

// Both look at `Path` itself: a symbolic link exists even when it dangles,
// and is no folder even when it points at one.
bool test_exists(const std::string &Path);
bool test_is_folder(const std::string &Path);

// Makes `Path` and any missing parents; true when it is a folder afterwards.
bool test_make_folders(const std::string &Path);
// Removes `Path` and everything below it; symbolic links are removed, not
// followed.
void test_remove_tree(const std::string &Path);
// Every entry below `Folder`, as paths relative to it, sorted; folders end in
// '/' (a symbolic link to a folder is listed as the link it is). A missing
// folder gives an empty list.
std::vector<std::string> test_list_tree(const std::string &Folder);

#endif
