/*
 * Wraps C and POSIX file calls for tests, reporting failure through return values rather than
 * exceptions. Writing either replaces a file through stdio or changes it in place through a
 * descriptor, and copying is built on the whole-file read and write. Listing and removal walk a
 * tree without following the symbolic links inside it.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int RemoveEntry(const char *pPath, const struct stat *, int, struct FTW *)
{
	remove(pPath);
	// Zero keeps nftw walking, so one entry that can't be removed doesn't stop the rest.
	return 0;
}

void ListInto(const std::string &Root, const std::string &Relative, std::vector<std::string> *pOut)
{
	DIR *pDir = opendir((Root + "/" + Relative).c_str());
	if(!pDir)
		return;
	// Names are gathered and the folder closed before going deeper, so only one folder is open at
	// a time however deep the tree is.
	std::vector<std::string> vNames;
	while(struct dirent *pEntry = readdir(pDir))
	{
		if(strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
			vNames.push_back(pEntry->d_name);
	}
	closedir(pDir);
	for(const std::string &Name : vNames)
	{
		std::string Path = Relative.empty() ? Name : Relative + "/" + Name;
		if(test_is_folder(Root + "/" + Path))
		{
			pOut->push_back(Path + "/");
			ListInto(Root, Path, pOut);
		}
		else
			pOut->push_back(Path);
	}
}

bool WriteAll(int Fd, const void *pData, size_t Size)
{
	const char *pBytes = static_cast<const char *>(pData);
	while(Size > 0)
	{
		// write may take only part of the data, so the loop moves on by what was written. An
		// interrupted call is repeated, and a result of zero counts as failure rather than looping
		// forever.
		ssize_t Written = write(Fd, pBytes, Size);
		if(Written < 0 && errno == EINTR)
			continue;
		if(Written <= 0)
			return false;
		pBytes += Written;
		Size -= size_t(Written);
	}
	return true;
}

} // namespace

bool test_write_file(const std::string &Path, const std::string &Bytes)
{
	FILE *pFile = fopen(Path.c_str(), "wb");
	if(!pFile)
		return false;
	bool Written = Bytes.empty() || fwrite(Bytes.data(), 1, Bytes.size(), pFile) == Bytes.size();
	// fclose comes first so that the file is closed even after a short write; it also reports
	// errors from flushing buffered bytes.
	return fclose(pFile) == 0 && Written;
}

bool test_write_file(const std::string &Path, const std::vector<uint8_t> &Bytes)
{
	return test_write_file(Path, std::string(Bytes.begin(), Bytes.end()));
}

bool test_overwrite_file(const std::string &Path, const void *pData, size_t Size)
{
	// Without O_TRUNC the old content stays until it is written over. Putting 4 bytes into a
	// 10-byte file leaves 6 old ones, which ftruncate then cuts off.
	int Fd = open(Path.c_str(), O_WRONLY | O_CREAT, 0644);
	if(Fd < 0)
		return false;
	bool Ok = WriteAll(Fd, pData, Size) && ftruncate(Fd, off_t(Size)) == 0;
	return close(Fd) == 0 && Ok;
}

std::string test_read_file(const std::string &Path)
{
	std::string Bytes;
	FILE *pFile = fopen(Path.c_str(), "rb");
	if(!pFile)
		return Bytes;
	char aChunk[65536];
	size_t Got;
	while((Got = fread(aChunk, 1, sizeof(aChunk), pFile)) > 0)
		Bytes.append(aChunk, Got);
	fclose(pFile);
	return Bytes;
}

bool test_copy_file(const std::string &From, const std::string &To)
{
	struct stat St;
	if(stat(From.c_str(), &St) != 0 || !S_ISREG(St.st_mode))
		return false;
	// The mode is set explicitly because a new file gets its mode from the umask and an existing
	// one keeps its own.
	return test_write_file(To, test_read_file(From)) && chmod(To.c_str(), St.st_mode & 07777) == 0;
}

bool test_exists(const std::string &Path)
{
	struct stat St;
	return lstat(Path.c_str(), &St) == 0;
}

bool test_is_folder(const std::string &Path)
{
	struct stat St;
	return lstat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool test_make_folders(const std::string &Path)
{
	// Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
	for(size_t Pos = 1; Pos <= Path.size(); Pos++)
	{
		if(Pos == Path.size() || Path[Pos] == '/')
		{
			std::string Part = Path.substr(0, Pos);
			if(mkdir(Part.c_str(), 0777) != 0 && errno != EEXIST)
				return false;
		}
	}
	struct stat St;
	// EEXIST is also what mkdir gives for a plain file, so the end result is checked here.
	return stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

void test_remove_tree(const std::string &Path)
{
	// FTW_DEPTH visits the contents before their folder, which must be empty to be removed.
	nftw(Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> test_list_tree(const std::string &Folder)
{
	std::vector<std::string> vOut;
	ListInto(Folder, "", &vOut);
	std::sort(vOut.begin(), vOut.end());
	return vOut;
}
