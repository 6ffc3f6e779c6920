// A fresh folder for one test, removed with its contents when the object goes.
#ifndef TESTS_SUPPORT_TEMP_FOLDER_H
#define TESTS_SUPPORT_TEMP_FOLDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CTempFolder
{
	std::string m_Path;

public:
	// Made under $TMPDIR (or /tmp) with a name starting with `pPrefix`; its
	// path has symbolic links resolved, so that it compares equal to the
	// folders programs report. Aborts when no folder can be made.
	explicit CTempFolder(const char *pPrefix = "pictorake-test");
	~CTempFolder();
	CTempFolder(const CTempFolder &) = delete;
	CTempFolder &operator=(const CTempFolder &) = delete;

	const std::string &Path() const { return m_Path; }
	// Path of `Name` inside the folder.
	std::string Path(const std::string &Name) const { return m_Path + "/" + Name; }
	std::string operator/(const std::string &Name) const { return Path(Name); }

	// Writes the bytes over the file `Name` in place (see test_overwrite_file)
	// and returns its path.
	std::string Write(const std::string &Name, const void *pData, size_t Size) const;
	std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const { return Write(Name, Bytes.data(), Bytes.size()); }
	std::string Write(const std::string &Name, const std::string &Content) const { return Write(Name, Content.data(), Content.size()); }
	std::string Read(const std::string &Name) const;
	bool Exists(const std::string &Name) const;
};

#endif
