// Fuzz target for the image export: the input is opened as a container and,
// when it opens, exported with its program folder in a fresh private folder.
// Afterwards every entry below that folder's root is checked: the input file
// stays as it was, and the only new entries are Extracted, the map's output
// folder and PNG files in it, each starting with a PNG header of a non-empty
// picture. No temporary file may be left, and the counts must agree with the
// files, and standard output holds no control but the line feed (a name cannot
// reach the terminal as a control sequence). A broken promise aborts.
// Message boxes cannot open: the graphical session is taken away at start, so
// they become lines on standard error.
#include <base/system.h>
#include <engine/shared/datafile.h>
#include <pictorake/export.h>
#include <pictorake/work_pool.h>
#include <platform/files.h>
#include <support/files.h>
#include <support/temp_folder.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// <root>/input.map is the container; <root>/nest/prog/ the program folder, two
// levels below the root, so that a write climbing out of the output folder
// still lands where the walk sees it.
CTempFolder *g_pRoot = nullptr;
std::string g_Input;
std::string g_ProgramFolder;
// The fuzzer's own working folder, where it writes its artifacts; the export
// leaves Extracted current, so it is made current again after every input.
fs::path g_StartFolder;
// Standard output goes to this file, emptied before every input.
fs::path g_Console;

void Check(bool Condition, const char *pWhat, const std::string &Detail = "")
{
	if(!Condition)
	{
		fprintf(stderr, "failed: %s %s\n", pWhat, Detail.c_str());
		abort();
	}
}

void RemoveRoot()
{
	std::error_code Error;
	fs::current_path(g_StartFolder, Error);
	delete g_pRoot;
	g_pRoot = nullptr;
}

// Every entry below the root, relative to it, with its size (-1 for folders,
// -2 for what is neither folder nor file).
std::map<std::string, long long> Walk()
{
	std::map<std::string, long long> Entries;
	for(const std::string &Entry : test_list_tree(g_pRoot->Path()))
	{
		if(Entry.back() == '/')
		{
			Entries[Entry.substr(0, Entry.size() - 1)] = -1;
			continue;
		}
		struct stat Info;
		bool File = lstat(g_pRoot->Path(Entry).c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
		Entries[Entry] = File ? static_cast<long long>(Info.st_size) : -2;
	}
	return Entries;
}

bool StartsWith(const std::string &Text, const std::string &Prefix)
{
	return Text.compare(0, Prefix.size(), Prefix) == 0;
}

// A PNG file as the writer makes it: signature, IHDR of a non-empty picture,
// bit depth 8, colour type 6.
bool LooksLikeOurPng(const std::string &Path)
{
	unsigned char aHead[29] = {};
	std::ifstream File(Path, std::ios::binary);
	if(!File.read(reinterpret_cast<char *>(aHead), sizeof(aHead)))
		return false;
	static const unsigned char s_aSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
	if(memcmp(aHead, s_aSignature, 8) != 0 || memcmp(aHead + 12, "IHDR", 4) != 0)
		return false;
	uint32_t Width = (uint32_t(aHead[16]) << 24) | (uint32_t(aHead[17]) << 16) | (uint32_t(aHead[18]) << 8) | aHead[19];
	uint32_t Height = (uint32_t(aHead[20]) << 24) | (uint32_t(aHead[21]) << 16) | (uint32_t(aHead[22]) << 8) | aHead[23];
	return Width > 0 && Height > 0 && aHead[24] == 8 && aHead[25] == 6 && aHead[28] == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	unsetenv("DISPLAY");
	unsetenv("WAYLAND_DISPLAY");
	std::error_code Error;
	g_StartFolder = fs::current_path(Error);
	Check(!Error, "read the working folder");
	g_pRoot = new CTempFolder("pictorake-fuzz-export");
	g_Input = g_pRoot->Path("input.map");
	g_ProgramFolder = g_pRoot->Path("nest/prog");
	// Standard output goes to a file, so that every input's console text can
	// be checked and then emptied.
	g_Console = g_pRoot->Path("console.txt");
	Check(freopen(g_Console.c_str(), "w", stdout) != nullptr, "send standard output to a file");
	atexit(RemoveRoot);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t Size)
{
	std::error_code Error;
	Check(test_write_file(g_Input, std::string(reinterpret_cast<const char *>(pData), Size)), "write the input");
	Check(test_make_folders(g_ProgramFolder), "create the program folder");
	std::map<std::string, long long> Before = Walk();

	export_result Result;
	bool Opened = false;
	{
		CDataFileReader Reader;
		Opened = Reader.Open(g_Input.c_str(), 1);
		if(Opened)
		{
			export_input Input;
			Input.extracted_folder = g_ProgramFolder + "/Extracted/";
			Input.map_file_name = "input.map";
			// Two workers, so that the pipeline's hand-over is fuzzed too.
			work_pool Pool(2);
			Result = export_map_images(&Reader, Input, &Pool);
		}
	}
	fflush(stdout);
	{
		std::ifstream Console(g_Console, std::ios::binary);
		std::string Text((std::istreambuf_iterator<char>(Console)), std::istreambuf_iterator<char>());
		// Line by line, masking must find nothing left to mask.
		size_t Start = 0;
		while(Start < Text.size())
		{
			size_t End = Text.find('\n', Start);
			std::string Line = Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
			std::string Masked = Line;
			Masked.resize(size_t(str_mask_controls(&Masked[0], int(Masked.size()))));
			Check(Masked == Line, "a control on standard output", Line);
			Start = End == std::string::npos ? Text.size() : End + 1;
		}
	}
	Check(ftruncate(fileno(stdout), 0) == 0 && fseek(stdout, 0, SEEK_SET) == 0, "empty the console file");
	fs::current_path(g_StartFolder, Error);
	Check(!Error, "return to the working folder");

	std::map<std::string, long long> After = Walk();
	const std::string EXTRACTED = "nest/prog/Extracted";
	const std::string OUTPUT = EXTRACTED + "/input";
	int Pngs = 0;
	for(const auto &Entry : After)
	{
		auto Old = Before.find(Entry.first);
		if(Old != Before.end())
		{
			Check(Old->second == Entry.second, "an entry that was there changed", Entry.first);
			continue;
		}
		if(Entry.first == EXTRACTED || Entry.first == OUTPUT)
		{
			Check(Entry.second == -1, "not a folder", Entry.first);
			continue;
		}
		Check(StartsWith(Entry.first, OUTPUT + "/"), "written outside the output folder", Entry.first);
		std::string Name = Entry.first.substr(OUTPUT.size() + 1);
		Check(Name.find('/') == std::string::npos, "below the output folder", Entry.first);
		Check(Name.size() >= 4 && Name.compare(Name.size() - 4, 4, ".png") == 0, "not a PNG name", Entry.first);
		Check(LooksLikeOurPng(g_pRoot->Path(Entry.first)), "not a whole PNG", Entry.first);
		Pngs++;
	}
	for(const auto &Entry : Before)
		Check(After.count(Entry.first) == 1, "an entry that was there went", Entry.first);

	Check(Opened || (Result.exported == 0 && Result.failed == 0 && !After.count(EXTRACTED)), "a map that did not open left traces");
	Check(Result.exported >= 0 && Result.failed >= 0, "negative counts");
	// Two images of one name share a file, so files can be fewer than exports.
	Check(Pngs <= Result.exported, "more files than exported images");
	Check((Pngs == 0) == (Result.exported == 0), "exported images without files");
	Check(Result.exported > 0 || !After.count(OUTPUT), "an empty output folder stayed");
	Check(Result.output_folder == (Opened ? "input" : ""), "output folder", Result.output_folder);
	Check(Result.map_name == (Opened ? "input" : ""), "map name", Result.map_name);

	test_remove_tree(g_pRoot->Path("nest"));
	// Each input is a run of its own: what the platform unit keeps about
	// folders goes, so that the leak check sees every input's memory.
	plat_forget_folders();
	return 0;
}
