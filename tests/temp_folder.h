// A fresh folder under the system's temporary folder for one test, removed with
// its contents.
#ifndef TESTS_TEMP_FOLDER_H
#define TESTS_TEMP_FOLDER_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

class CTempFolder
{
public:
	CTempFolder()
	{
		std::random_device Random;
		m_Path = std::filesystem::temp_directory_path() / ("pictorake-test-" + std::to_string(Random()) + std::to_string(Random()));
		std::filesystem::create_directory(m_Path);
	}
	~CTempFolder()
	{
		std::error_code Error;
		std::filesystem::remove_all(m_Path, Error);
	}
	CTempFolder(const CTempFolder &) = delete;
	CTempFolder &operator=(const CTempFolder &) = delete;

	std::string Path(const std::string &Name) const { return (m_Path / Name).string(); }

	// Writes the bytes over the file in place (the same file, so a reader that
	// has it open sees the new bytes) and returns its path.
	std::string Write(const std::string &Name, const void *pData, size_t Size) const
	{
		std::string FilePath = Path(Name);
		bool Exists = std::filesystem::exists(FilePath);
		std::fstream File(FilePath, Exists ? std::ios::binary | std::ios::in | std::ios::out : std::ios::binary | std::ios::out);
		File.write(static_cast<const char *>(pData), std::streamsize(Size));
		File.close();
		std::filesystem::resize_file(FilePath, Size);
		return FilePath;
	}
	std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const { return Write(Name, Bytes.data(), Bytes.size()); }
	std::string Write(const std::string &Name, const std::string &Content) const { return Write(Name, Content.data(), Content.size()); }

	std::string Read(const std::string &Name) const
	{
		std::ifstream File(m_Path / Name, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
	}
	bool Exists(const std::string &Name) const { return std::filesystem::exists(m_Path / Name); }

private:
	std::filesystem::path m_Path;
};

#endif
