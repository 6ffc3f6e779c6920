/*
 * Makes a uniquely named folder, keeps its resolved path for the object's life, and builds each
 * file operation on that path before handing it to the helpers from files.h.
 */
#include "temp_folder.h"

#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CTempFolder::CTempFolder(const char *pPrefix)
{
	const char *pBase = getenv("TMPDIR");
	std::string Template = std::string(pBase && pBase[0] ? pBase : "/tmp") + "/" + pPrefix + "-XXXXXX";
	// mkdtemp replaces the six X's in place, so it needs a writable, zero-terminated copy;
	// Template stays intact for the error message.
	std::vector<char> Buffer(Template.begin(), Template.end());
	Buffer.push_back('\0');
	if(!mkdtemp(Buffer.data()))
	{
		fprintf(stderr, "cannot make a temporary folder from %s: %s\n", Template.c_str(), strerror(errno));
		abort();
	}
	char *pReal = realpath(Buffer.data(), nullptr);
	m_Path = pReal ? pReal : Buffer.data();
	free(pReal);
}

CTempFolder::~CTempFolder()
{
	test_remove_tree(m_Path);
}

std::string CTempFolder::Write(const std::string &Name, const void *pData, size_t Size) const
{
	std::string FilePath = Path(Name);
	test_overwrite_file(FilePath, pData, Size);
	return FilePath;
}

std::string CTempFolder::Read(const std::string &Name) const
{
	return test_read_file(Path(Name));
}

bool CTempFolder::Exists(const std::string &Name) const
{
	return test_exists(Path(Name));
}
