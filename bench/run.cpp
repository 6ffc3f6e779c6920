// bench_run [--rounds R] [--corpus NAME]... [--keep] [--tool PATH]
//           [--tool-zlib PATH] [--budget-mib N] [--no-choice]
//
// The benchmark in one command. In a fresh temporary folder it writes ten
// corpora of version-4 maps through the project's map writer (or only the
// ones named):
//   tileset       20 maps x 8 tileset pictures of 1024x1024;
//   small         200 maps x 20 pictures of 64x64 (per-picture overhead);
//   large         4 maps x 1 picture of 4096x4096 (memory, bands);
//   art-sheets    the PNG files of at least 256x256 of freeciv-data and
//                 pingus-data (tile sheets, sprites, backgrounds);
//   art-city      those of lincity-ng-data;
//   art-textures  those of extremetuxracer-data (textures);
//   art-fantasy   those of wesnoth-1.16-data (units, portraits, terrain);
//   art-platform  those of supertux-data (tiles, sprites, wide backgrounds);
//   art-iso       those of flare-game (isometric tiles, sprites, menus);
//   art-arcade    those of neverball-data and frozen-bubble-data;
//   collection    300 maps that share their pictures, as a folder of
//                 downloaded maps does: each embeds 3 to 6 of 48 popular
//                 pictures drawn by a Zipf law, under the same names, and 1
//                 or 2 of its own, from the art of all the packages above
//                 (bench_make_corpus --collection); every fourth map stored
//                 at another zlib level;
// the real art in the order of its paths, converted to 8-bit RGBA and packed
// 8 a map with an external image (bench_make_corpus --pngs). The first three
// are synthetic (one generator, bench/tileset.cpp), the rest come from seven
// games. The encoder's settings are chosen on all of them but the collection
// (whose pictures are the others' again) at once and checked one corpus at a
// time against the choice made without it (bench_choose_settings).
// On each it runs, best of R rounds (default 3) unless said otherwise:
//   floor    bench_floor: the checksum pass, the tables, every pixel block
//            inflated with zlib, the raw pixels written; no encoding; one
//            thread;
//   tool     the pictorake program on all maps, all cores, without a
//            graphical session (PICTORAKE_THREADS unset: its default);
//   tool, 2 threads  PICTORAKE_THREADS=2, pinned to two processors (as
//            taskset -c would);
//   tool, 1 thread   PICTORAKE_THREADS=1, pinned to one processor;
//   tool (zlib)      the same program built on zlib (--tool-zlib), as the
//            Windows build encodes;
//   Pillow   pillow_save.py: Debian's python3 with Pillow, each block inflated
//            with zlib and saved with Pillow's default PNG settings; one round;
//   libvips, ImageMagick  cli_save.py: the same pictures saved as 8-bit RGBA
//            with their defaults, one process per picture on one thread
//            (`vips rawload ... OUT.png`, `convert ... PNG32:OUT.png`); one
//            round; their time is the save processes' alone, less a
//            process's start (the save of a 1x1 picture) for each picture,
//            plus the floor's: about what the encoder would take in a
//            program of its own; not on the collection, whose pictures the
//            art corpora hold;
// and on the tileset and real-art corpora also:
//   plain    bench_plain: unfiltered rows at zlib's default level; one round.
// Each child's wall time and its own peak resident size (ru_maxrss, taken
// by the process runner's launcher, so without this runner's pages) are
// taken. The machine may be shared: every figure is put beside references
// measured in the same run.
//
// Targets, each printed beside the measured value:
//   all cores      tool at most 0.3x the floor's wall time on the tileset
//                  corpus, 0.6x on the real-art and large ones, 1.2x on
//                  the small one, 0.1x on the collection (the floor reads
//                  and inflates every copy);
//   2 threads      at most 2.5x the floor's wall time, every corpus but the
//                  collection, 0.6x there;
//   bytes          at most 1.01x Pillow's on every synthetic corpus, 0.97x
//                  on every real-art one, libdeflate and zlib builds alike;
//   references     no encoder above both smaller than the tool and faster
//                  than it on one thread;
//   memory         tool peak at most 32 MiB + the export's in-flight
//                  budget (--budget-mib, default 256: the export's
//                  EXPORT_IN_FLIGHT_BUDGET), on every corpus.
// Then, unless --no-choice, bench_choose_settings on the same corpora (with
// the floor's times measured here): the encoder's settings chosen on all of
// them, and leave-one-out, each corpus's bytes under the settings chosen
// without it, for both builds' engines (see choose_settings.cpp; about five
// minutes on 12 threads).
//
// Exit status 0 when every run succeeded (whether or not the targets are
// met), 1 otherwise.
#include "corpus.h"

#include <support/files.h>
#include <support/process.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef PICTORAKE_TOOL
#define PICTORAKE_TOOL ""
#endif
#ifndef PICTORAKE_TOOL_ZLIB
#define PICTORAKE_TOOL_ZLIB ""
#endif
#ifndef PICTORAKE_ENGINE
#define PICTORAKE_ENGINE "libdeflate"
#endif
#ifndef BENCH_PYTHON
#define BENCH_PYTHON "/usr/bin/python3"
#endif

namespace
{

const double MIB = 1024.0 * 1024.0;

struct CChild
{
	bool m_Started = false;
	int m_Status = -1; // exit status, or -1 when it did not exit normally
	double m_Seconds = 0;
	long m_MaxRssKib = 0;
};

// How a child runs: PICTORAKE_THREADS as given (unset when empty), and on
// the given processors only (all of this runner's when empty).
struct CRunOptions
{
	std::string m_Threads;
	std::vector<int> m_vCpus;
};

// Runs `vArgs` in `Folder` with standard output and standard error in the
// given files and without a graphical session, and waits for it. A child
// inherits the processors this runner may use, so they are narrowed for the
// child's life and then given back.
CChild RunChild(const std::vector<std::string> &vArgs, const std::string &Folder, const std::string &OutPath, const std::string &ErrPath,
	const CRunOptions &Options = CRunOptions())
{
	CProcessSpec Spec;
	Spec.m_Argv = vArgs;
	Spec.m_Cwd = Folder;
	Spec.m_OutFile = OutPath;
	Spec.m_ErrFile = ErrPath;
	Spec.m_MeasurePeakMemory = true;
	for(char **ppEntry = environ; *ppEntry; ppEntry++)
	{
		if(strncmp(*ppEntry, "DISPLAY=", 8) != 0 && strncmp(*ppEntry, "WAYLAND_DISPLAY=", 16) != 0 && strncmp(*ppEntry, "PICTORAKE_THREADS=", 18) != 0)
			Spec.m_Env.push_back(*ppEntry);
	}
	if(!Options.m_Threads.empty())
		Spec.m_Env.push_back("PICTORAKE_THREADS=" + Options.m_Threads);

	CChild Child;
	cpu_set_t Saved;
	CPU_ZERO(&Saved);
	const bool Pinned = !Options.m_vCpus.empty();
	if(Pinned)
	{
		cpu_set_t Set;
		CPU_ZERO(&Set);
		for(int Cpu : Options.m_vCpus)
			CPU_SET(Cpu, &Set);
		if(sched_getaffinity(0, sizeof(Saved), &Saved) != 0 || sched_setaffinity(0, sizeof(Set), &Set) != 0)
			return Child;
	}
	const double Start = bench_now_seconds();
	const CProcessResult Result = test_run_process(Spec);
	Child.m_Seconds = bench_now_seconds() - Start;
	if(Pinned)
		sched_setaffinity(0, sizeof(Saved), &Saved);
	Child.m_Started = Result.m_Started;
	Child.m_Status = Result.m_ExitStatus;
	Child.m_MaxRssKib = Result.m_MaxRssKib;
	return Child;
}

struct CTreeSize
{
	long long m_Files = 0;
	long long m_Bytes = 0;
};

int s_TreeFiles = 0;
long long s_TreeBytes = 0;
int CountEntry(const char *, const struct stat *pStat, int Type, struct FTW *)
{
	if(Type == FTW_F)
	{
		s_TreeFiles++;
		s_TreeBytes += pStat->st_size;
	}
	return 0;
}

CTreeSize TreeSize(const std::string &Path)
{
	s_TreeFiles = 0;
	s_TreeBytes = 0;
	nftw(Path.c_str(), CountEntry, 16, FTW_PHYS);
	CTreeSize Size;
	Size.m_Files = s_TreeFiles;
	Size.m_Bytes = s_TreeBytes;
	return Size;
}

// The key=value words of the last line of a program's output.
std::map<std::string, std::string> ParseValues(const std::string &Text)
{
	std::map<std::string, std::string> Values;
	std::string Line = Text;
	while(!Line.empty() && Line.back() == '\n')
		Line.pop_back();
	const size_t Break = Line.find_last_of('\n');
	if(Break != std::string::npos)
		Line = Line.substr(Break + 1);
	std::istringstream Words(Line);
	std::string Word;
	while(Words >> Word)
	{
		const size_t Equals = Word.find('=');
		if(Equals != std::string::npos)
			Values[Word.substr(0, Equals)] = Word.substr(Equals + 1);
	}
	return Values;
}

double Number(const std::map<std::string, std::string> &Values, const char *pKey)
{
	const auto It = Values.find(pKey);
	return It == Values.end() ? 0 : atof(It->second.c_str());
}

size_t CountText(const std::string &Text, const char *pNeedle)
{
	size_t Count = 0;
	for(size_t At = Text.find(pNeedle); At != std::string::npos; At = Text.find(pNeedle, At + 1))
		Count++;
	return Count;
}

std::string OwnFolder()
{
	char aPath[PATH_MAX];
	const ssize_t Length = readlink("/proc/self/exe", aPath, sizeof(aPath) - 1);
	if(Length <= 0)
		return ".";
	aPath[Length] = 0;
	std::string Path = aPath;
	return Path.substr(0, Path.find_last_of('/'));
}

struct CProgram
{
	explicit CProgram(std::string Name) :
		m_Name(std::move(Name)) {}
	std::string m_Name;
	bool m_Ran = false;
	double m_BestSeconds = 0;
	double m_WorstSeconds = 0;
	long m_MaxRssKib = 0;
	double m_OutBytes = 0;
	bool m_Failed = false;
};

void Record(CProgram &Program, const CChild &Child)
{
	if(!Child.m_Started || Child.m_Status != 0)
		Program.m_Failed = true;
	if(!Program.m_Ran || Child.m_Seconds < Program.m_BestSeconds)
		Program.m_BestSeconds = Child.m_Seconds;
	Program.m_Ran = true;
	Program.m_WorstSeconds = std::max(Program.m_WorstSeconds, Child.m_Seconds);
	Program.m_MaxRssKib = std::max(Program.m_MaxRssKib, Child.m_MaxRssKib);
}

const char *Verdict(bool Met)
{
	return Met ? "met" : "NOT MET";
}

// Two threads on two cores, as a multiple of the floor's time.
const double TWO_THREADS_LIMIT = 2.5;

struct CCorpusSpec
{
	const char *m_pName;
	int m_Maps;
	int m_Pictures;
	int m_Size;
	bool m_Full; // also the plain run
	// Real art: the PNG files of these Debian packages (bench_make_corpus
	// --pngs); m_Maps, m_Pictures and m_Size are then what it found.
	const char *m_pPackages;
	// Limits: all cores as a multiple of the floor's time; bytes as a
	// multiple of Pillow's.
	double m_AllCoresLimit;
	double m_BytesLimit;
	double m_TwoThreadsLimit = TWO_THREADS_LIMIT;
	// Maps that share pictures from the packages' art (bench_make_corpus
	// --collection), m_Maps of them.
	bool m_Collection = false;
};

// The real-art corpora, each from other games than the rest.
const CCorpusSpec s_aCorpora[] = {
	{"tileset", 20, 8, 1024, true, nullptr, 0.3, 1.01},
	{"small", 200, 20, 64, false, nullptr, 1.2, 1.01},
	{"large", 4, 1, 4096, false, nullptr, 0.6, 1.01},
	{"art-sheets", 0, 0, 0, true, "freeciv-data pingus-data", 0.6, 0.97},
	{"art-city", 0, 0, 0, true, "lincity-ng-data", 0.6, 0.97},
	{"art-textures", 0, 0, 0, true, "extremetuxracer-data", 0.6, 0.97},
	{"art-fantasy", 0, 0, 0, true, "wesnoth-1.16-data", 0.6, 0.97},
	{"art-platform", 0, 0, 0, true, "supertux-data", 0.6, 0.97},
	{"art-iso", 0, 0, 0, true, "flare-game", 0.6, 0.97},
	{"art-arcade", 0, 0, 0, true, "neverball-data frozen-bubble-data", 0.6, 0.97},
	{"collection", 300, 0, 0, false,
		"freeciv-data pingus-data lincity-ng-data extremetuxracer-data wesnoth-1.16-data supertux-data flare-game neverball-data frozen-bubble-data", 0.1, 0.97,
		0.6, true},
};

struct CCorpusResult
{
	const CCorpusSpec *m_pSpec = nullptr;
	long long m_Images = 0;
	long long m_Distinct = 0; // the collection's distinct pictures
	long long m_PixelBytes = 0;
	CProgram m_Floor{"floor"};
	CProgram m_Tool{"tool"};
	CProgram m_Tool2{"tool, 2 threads on 2 cores"};
	CProgram m_Tool1{"tool, 1 thread on 1 core"};
	CProgram m_ToolZlib{"tool (zlib build)"};
	CProgram m_Plain{"plain"};
	CProgram m_Pillow{"Pillow"};
	CProgram m_Vips{"libvips (vips pngsave)"};
	CProgram m_Magick{"ImageMagick (PNG32:)"};
};

struct CSetting
{
	int m_Rounds = 3;
	bool m_Choice = true;
	bool m_Keep = false;
	std::string m_Tool = PICTORAKE_TOOL;
	std::string m_ToolZlib = PICTORAKE_TOOL_ZLIB;
	double m_BudgetMib = 256;
	std::string m_Bin;
	std::string m_Root;
};

std::vector<std::string> WithMaps(std::vector<std::string> vArgs, const std::vector<std::string> &vMaps)
{
	vArgs.insert(vArgs.end(), vMaps.begin(), vMaps.end());
	return vArgs;
}

// One run of the tool from its own folder; its PNGs land in Extracted/ there.
void RunTool(CProgram &Program, const std::string &Folder, const std::vector<std::string> &vMaps, long long Images, const CRunOptions &Options)
{
	test_remove_tree(Folder + "/Extracted");
	const CChild Child = RunChild(WithMaps({Folder + "/pictorake"}, vMaps), Folder, Folder + "/tool.log", Folder + "/tool.err", Options);
	Record(Program, Child);
	const std::string Output = test_read_file(Folder + "/tool.log");
	const CTreeSize Tree = TreeSize(Folder + "/Extracted");
	if((long long)CountText(Output, "COMPLETED!") != Images || Tree.m_Files != Images || CountText(Output, "FAILED!") > 0)
		Program.m_Failed = true;
	Program.m_OutBytes = double(Tree.m_Bytes);
}

// A program that writes into OUT and prints key=value totals.
void RunReference(CProgram &Program, const std::vector<std::string> &vCommand, const std::string &Out, const std::string &LogBase, const std::vector<std::string> &vMaps, long long Images)
{
	test_remove_tree(Out);
	std::vector<std::string> vArgs = vCommand;
	vArgs.push_back(Out);
	const CChild Child = RunChild(WithMaps(vArgs, vMaps), LogBase.substr(0, LogBase.find_last_of('/')), LogBase + ".log", LogBase + ".err");
	Record(Program, Child);
	const std::map<std::string, std::string> Values = ParseValues(test_read_file(LogBase + ".log"));
	if((long long)Number(Values, "images") != Images)
		Program.m_Failed = true;
	Program.m_OutBytes = Number(Values, "out_bytes");
}

// cli_save.py with one of its encoders: its time is taken as the save
// processes' less their starts, plus the floor's reading of the maps.
void RunSaver(CProgram &Program, const CSetting &Setting, const char *pKind, const std::string &Folder, const std::vector<std::string> &vMaps, long long Images,
	double FloorSeconds)
{
	const std::string Out = Folder + "/" + pKind;
	test_remove_tree(Out);
	const CChild Child = RunChild(WithMaps({BENCH_PYTHON, Setting.m_Bin + "/cli_save.py", pKind, Out}, vMaps), Folder, Out + ".log", Out + ".err");
	Program.m_Failed = Program.m_Failed || !Child.m_Started || Child.m_Status != 0;
	const std::map<std::string, std::string> Values = ParseValues(test_read_file(Out + ".log"));
	if((long long)Number(Values, "images") != Images)
		Program.m_Failed = true;
	Program.m_Ran = true;
	Program.m_OutBytes = Number(Values, "out_bytes");
	Program.m_BestSeconds = Program.m_WorstSeconds = FloorSeconds + Number(Values, "encode_seconds");
	Program.m_MaxRssKib = Child.m_MaxRssKib;
	test_remove_tree(Out);
}

// Two processors this runner may use, for the pinned run.
std::vector<int> TwoCpus()
{
	std::vector<int> vCpus;
	cpu_set_t Set;
	CPU_ZERO(&Set);
	if(sched_getaffinity(0, sizeof(Set), &Set) == 0)
	{
		for(int Cpu = 0; Cpu < CPU_SETSIZE && vCpus.size() < 2; Cpu++)
		{
			if(CPU_ISSET(Cpu, &Set))
				vCpus.push_back(Cpu);
		}
	}
	return vCpus;
}

bool RunCorpus(const CSetting &Setting, const CCorpusSpec &Spec, CCorpusResult &Result)
{
	Result.m_pSpec = &Spec;
	const std::string Folder = Setting.m_Root + "/" + Spec.m_pName;
	const std::string MapFolder = Folder + "/maps";
	if(!bench_make_folder(Folder))
		return false;
	int Maps = Spec.m_Maps;
	CChild Made;
	if(Spec.m_pPackages)
	{
		// The packages' file lists, the PNG files among them taken by
		// bench_make_corpus.
		std::vector<std::string> vList = {"/usr/bin/dpkg-query", "-L"};
		std::istringstream Packages(Spec.m_pPackages);
		for(std::string Package; Packages >> Package;)
			vList.push_back(Package);
		const CChild Listed = RunChild(vList, Folder, Folder + "/files.txt", Folder + "/files.err");
		std::vector<std::string> vMake = {Setting.m_Bin + "/bench_make_corpus", MapFolder, "--pngs", Folder + "/files.txt"};
		if(Spec.m_Collection)
			vMake = {Setting.m_Bin + "/bench_make_corpus", MapFolder, "--collection", Folder + "/files.txt", std::to_string(Spec.m_Maps)};
		Made = RunChild(vMake, Folder, Folder + "/corpus.log", Folder + "/corpus.err");
		const auto Values = ParseValues(test_read_file(Folder + "/corpus.log"));
		Maps = int(Number(Values, "maps"));
		Result.m_Distinct = (long long)Number(Values, "distinct");
		if(Listed.m_Status != 0)
			Made.m_Status = 1;
	}
	else
		Made = RunChild({Setting.m_Bin + "/bench_make_corpus", MapFolder, std::to_string(Spec.m_Maps), std::to_string(Spec.m_Pictures), std::to_string(Spec.m_Size)},
			Folder, Folder + "/corpus.log", Folder + "/corpus.err");
	if(Made.m_Status != 0 || Maps < 1)
	{
		fprintf(stderr, "bench_run: the %s corpus could not be written (see %s/corpus.err and files.err)\n", Spec.m_pName, Folder.c_str());
		return false;
	}
	std::vector<std::string> vMaps;
	for(int m = 0; m < Maps; m++)
	{
		vMaps.push_back(MapFolder + "/" + bench_map_file_name(m));
		CBenchMap Map;
		if(!Map.Open(vMaps.back()))
		{
			fprintf(stderr, "bench_run: %s: %s\n", vMaps.back().c_str(), Map.m_Error.c_str());
			return false;
		}
		for(const CBenchImage &Image : Map.m_vImages)
		{
			if(Image.m_External)
				continue;
			Result.m_PixelBytes += 4ll * Image.m_Width * Image.m_Height;
			Result.m_Images++;
		}
	}
	if(Spec.m_Collection)
		printf("%s corpus: %d maps, %lld pictures of which %lld distinct, from %s, %.1f MiB of pixels, written in %.1f s\n", Spec.m_pName, Maps, Result.m_Images,
			Result.m_Distinct, Spec.m_pPackages, Result.m_PixelBytes / MIB, Made.m_Seconds);
	else if(Spec.m_pPackages)
		printf("%s corpus: %d maps, %lld pictures from %s, %.1f MiB of pixels, written in %.1f s\n", Spec.m_pName, Maps, Result.m_Images, Spec.m_pPackages,
			Result.m_PixelBytes / MIB, Made.m_Seconds);
	else
		printf("%s corpus: %d maps x %d pictures of %dx%d, %.1f MiB of pixels, written in %.1f s\n", Spec.m_pName, Spec.m_Maps, Spec.m_Pictures, Spec.m_Size, Spec.m_Size,
			Result.m_PixelBytes / MIB, Made.m_Seconds);
	fflush(stdout);

	const std::string ToolFolder = Folder + "/tool", ZlibFolder = Folder + "/tool-zlib";
	if(!bench_make_folder(ToolFolder) || !test_copy_file(Setting.m_Tool, ToolFolder + "/pictorake"))
	{
		fprintf(stderr, "bench_run: cannot copy the tool from %s\n", Setting.m_Tool.c_str());
		return false;
	}
	const bool WithZlib = !Setting.m_ToolZlib.empty();
	if(WithZlib && (!bench_make_folder(ZlibFolder) || !test_copy_file(Setting.m_ToolZlib, ZlibFolder + "/pictorake")))
	{
		fprintf(stderr, "bench_run: cannot copy the zlib build of the tool from %s\n", Setting.m_ToolZlib.c_str());
		return false;
	}
	CRunOptions Pinned;
	Pinned.m_Threads = "2";
	Pinned.m_vCpus = TwoCpus();
	CRunOptions One;
	One.m_Threads = "1";
	One.m_vCpus = {Pinned.m_vCpus.empty() ? 0 : Pinned.m_vCpus[0]};

	for(int r = 0; r < Setting.m_Rounds; r++)
	{
		RunReference(Result.m_Floor, {Setting.m_Bin + "/bench_floor"}, Folder + "/floor", Folder + "/floor", vMaps, Result.m_Images);
		RunTool(Result.m_Tool, ToolFolder, vMaps, Result.m_Images, CRunOptions());
		RunTool(Result.m_Tool2, ToolFolder, vMaps, Result.m_Images, Pinned);
		RunTool(Result.m_Tool1, ToolFolder, vMaps, Result.m_Images, One);
		if(WithZlib)
			RunTool(Result.m_ToolZlib, ZlibFolder, vMaps, Result.m_Images, CRunOptions());
	}
	if(Spec.m_Full)
		RunReference(Result.m_Plain, {Setting.m_Bin + "/bench_plain"}, Folder + "/plain", Folder + "/plain", vMaps, Result.m_Images);
	RunReference(Result.m_Pillow, {BENCH_PYTHON, Setting.m_Bin + "/pillow_save.py"}, Folder + "/pillow", Folder + "/pillow", vMaps, Result.m_Images);
	test_remove_tree(Folder + "/pillow");
	if(!Spec.m_Collection)
	{
		RunSaver(Result.m_Vips, Setting, "vips", Folder, vMaps, Result.m_Images, Result.m_Floor.m_BestSeconds);
		RunSaver(Result.m_Magick, Setting, "magick", Folder, vMaps, Result.m_Images, Result.m_Floor.m_BestSeconds);
	}
	test_remove_tree(Folder + "/floor");
	test_remove_tree(Folder + "/plain");

	printf("  %-28s %8s %8s %9s %13s %11s %13s\n", "run", "wall s", "worst s", "x floor", "peak RSS MiB", "output MB", "x Pillow's");
	for(const CProgram *pProgram : {&Result.m_Floor, &Result.m_Tool, &Result.m_Tool2, &Result.m_Tool1, &Result.m_ToolZlib, &Result.m_Plain, &Result.m_Pillow,
		    &Result.m_Vips, &Result.m_Magick})
	{
		const CProgram &P = *pProgram;
		if(!P.m_Ran)
			continue;
		printf("  %-28s %8.2f %8.2f %9.2f %13.1f %11.2f %13.4f%s\n", P.m_Name.c_str(), P.m_BestSeconds, P.m_WorstSeconds, P.m_BestSeconds / Result.m_Floor.m_BestSeconds,
			P.m_MaxRssKib / 1024.0, P.m_OutBytes / 1e6, Result.m_Pillow.m_OutBytes > 0 ? P.m_OutBytes / Result.m_Pillow.m_OutBytes : 0.0,
			P.m_Failed ? "  (RUN FAILED, see its .log/.err)" : "");
	}
	printf("\n");
	fflush(stdout);
	return true;
}

void PrintTimeTarget(const CCorpusResult &Result, const CProgram &Program, const char *pWhat, double Limit)
{
	if(!Program.m_Ran)
		return;
	const double Ratio = Program.m_BestSeconds / Result.m_Floor.m_BestSeconds;
	printf("  %s, %s: %.2f s / floor %.2f s = %.2fx (at most %.1fx): %s\n", Result.m_pSpec->m_pName, pWhat, Program.m_BestSeconds, Result.m_Floor.m_BestSeconds, Ratio, Limit,
		Verdict(!Program.m_Failed && !Result.m_Floor.m_Failed && Ratio <= Limit));
}

void PrintSizeTarget(const CCorpusResult &Result, const CProgram &Program, const char *pEngine, double Limit)
{
	if(!Program.m_Ran || !Result.m_Pillow.m_Ran)
		return;
	const double Ratio = Program.m_OutBytes / Result.m_Pillow.m_OutBytes;
	printf("  %s, output of the %s build: %.2f MB / Pillow's %.2f MB = %.4fx (at most %.2fx): %s\n", Result.m_pSpec->m_pName, pEngine, Program.m_OutBytes / 1e6,
		Result.m_Pillow.m_OutBytes / 1e6, Ratio, Limit, Verdict(!Program.m_Failed && !Result.m_Pillow.m_Failed && Ratio <= Limit));
}

// bench_choose_settings on the corpora of this run, its report printed here.
bool RunChoice(const CSetting &Setting, const std::vector<CCorpusResult> &vResults)
{
	std::vector<std::string> vArgs = {Setting.m_Bin + "/bench_choose_settings", "--table", Setting.m_Root + "/choose_settings.tsv"};
	if(access(vArgs[0].c_str(), X_OK) != 0)
	{
		// It is built only with libdeflate at hand.
		printf("\nsettings chosen by measurement: skipped (no %s)\n", vArgs[0].c_str());
		return true;
	}
	for(const CCorpusResult &Result : vResults)
	{
		// The collection's pictures are the art corpora's again.
		if(Result.m_pSpec->m_Collection)
			continue;
		const std::string Name = Result.m_pSpec->m_pName;
		vArgs.push_back("--floor");
		vArgs.push_back(Name + "=" + std::to_string(Result.m_Floor.m_BestSeconds));
		vArgs.push_back(Name + "=" + Setting.m_Root + "/" + Name);
	}
	printf("\nsettings chosen by measurement (bench_choose_settings; bytes exact, CPU per pixel byte measured on 12 threads at once)\n");
	fflush(stdout);
	const std::string Log = Setting.m_Root + "/choose_settings.log";
	const CChild Child = RunChild(vArgs, Setting.m_Root, Log, Setting.m_Root + "/choose_settings.err");
	printf("%s", test_read_file(Log).c_str());
	if(!Child.m_Started || Child.m_Status != 0)
	{
		printf("  bench_choose_settings FAILED (see %s/choose_settings.err)\n", Setting.m_Root.c_str());
		return false;
	}
	return true;
}

std::string MachineModel()
{
	const std::string Info = test_read_file("/proc/cpuinfo");
	const size_t At = Info.find("model name");
	if(At == std::string::npos)
		return "unknown processor";
	const size_t Colon = Info.find(':', At);
	const size_t End = Info.find('\n', At);
	return Colon == std::string::npos || Colon > End ? "unknown processor" : Info.substr(Colon + 2, End - Colon - 2);
}

} // namespace

int main(int argc, char **argv)
{
	CSetting Setting;
	std::vector<const CCorpusSpec *> vWanted;
	for(int i = 1; i < argc; i++)
	{
		const std::string Arg = argv[i];
		if(Arg == "--rounds" && i + 1 < argc)
			Setting.m_Rounds = atoi(argv[++i]);
		else if(Arg == "--tool" && i + 1 < argc)
			Setting.m_Tool = argv[++i];
		else if(Arg == "--tool-zlib" && i + 1 < argc)
			Setting.m_ToolZlib = argv[++i];
		else if(Arg == "--budget-mib" && i + 1 < argc)
			Setting.m_BudgetMib = atof(argv[++i]);
		else if(Arg == "--keep")
			Setting.m_Keep = true;
		else if(Arg == "--no-choice")
			Setting.m_Choice = false;
		else if(Arg == "--corpus" && i + 1 < argc)
		{
			const std::string Name = argv[++i];
			const CCorpusSpec *pFound = nullptr;
			for(const CCorpusSpec &Spec : s_aCorpora)
			{
				if(Name == Spec.m_pName)
					pFound = &Spec;
			}
			if(!pFound)
			{
				fprintf(stderr, "bench_run: no corpus %s (tileset, small, large, art-sheets, art-city, art-textures, art-fantasy, art-platform, art-iso, art-arcade, collection)\n", Name.c_str());
				return 2;
			}
			vWanted.push_back(pFound);
		}
		else
		{
			fprintf(stderr, "usage: %s [--rounds R] [--corpus NAME]... [--keep] [--tool PATH] [--tool-zlib PATH] [--budget-mib N] [--no-choice]\n", argv[0]);
			return 2;
		}
	}
	if(Setting.m_Rounds < 1 || Setting.m_Tool.empty() || Setting.m_BudgetMib <= 0)
	{
		fprintf(stderr, "bench_run: needs at least one round, the tool's path and a budget\n");
		return 2;
	}
	if(vWanted.empty())
	{
		for(const CCorpusSpec &Spec : s_aCorpora)
			vWanted.push_back(&Spec);
	}

	Setting.m_Bin = OwnFolder();
	const char *pTmp = getenv("TMPDIR");
	std::string Template = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/pictorake-bench-XXXXXX";
	std::vector<char> vTemplate(Template.begin(), Template.end());
	vTemplate.push_back(0);
	if(!mkdtemp(vTemplate.data()))
	{
		fprintf(stderr, "bench_run: cannot make a temporary folder from %s\n", Template.c_str());
		return 1;
	}
	Setting.m_Root = vTemplate.data();
	double Load[3] = {0, 0, 0};
	getloadavg(Load, 3);
	printf("Pictorake benchmark in %s\n", Setting.m_Root.c_str());
	printf("machine: %ld processors (%s), load average %.2f at the start; tool: %s build\n\n", sysconf(_SC_NPROCESSORS_ONLN), MachineModel().c_str(), Load[0], PICTORAKE_ENGINE);
	fflush(stdout);

	std::vector<CCorpusResult> vResults(vWanted.size());
	bool Failed = false;
	for(size_t c = 0; c < vWanted.size(); c++)
	{
		if(!RunCorpus(Setting, *vWanted[c], vResults[c]))
		{
			Failed = true;
			vResults.resize(c);
			break;
		}
	}

	printf("targets (wall times are the best of %d rounds; references measured in this run)\n", Setting.m_Rounds);
	const bool Libdeflate = strcmp(PICTORAKE_ENGINE, "libdeflate") == 0;
	for(const CCorpusResult &Result : vResults)
	{
		const CCorpusSpec &Spec = *Result.m_pSpec;
		PrintTimeTarget(Result, Result.m_Tool, "all cores, whole run", Spec.m_AllCoresLimit);
		PrintTimeTarget(Result, Result.m_Tool2, "PICTORAKE_THREADS=2 on 2 cores", Spec.m_TwoThreadsLimit);
		PrintSizeTarget(Result, Result.m_Tool, PICTORAKE_ENGINE, Spec.m_BytesLimit);
		if(Libdeflate)
			PrintSizeTarget(Result, Result.m_ToolZlib, "zlib", Spec.m_BytesLimit);
	}
	// No reference both smaller and faster than the tool on one thread.
	for(const CCorpusResult &Result : vResults)
	{
		const CProgram &Tool = Result.m_Tool1;
		for(const CProgram *pReference : {&Result.m_Pillow, &Result.m_Vips, &Result.m_Magick})
		{
			if(!pReference->m_Ran || !Tool.m_Ran)
				continue;
			const bool Smaller = pReference->m_OutBytes < Tool.m_OutBytes, Faster = pReference->m_BestSeconds < Tool.m_BestSeconds;
			printf("  %s, %s: %.4fx the tool's bytes, %.2f s against the tool's %.2f s on one thread (not both smaller and faster): %s\n", Result.m_pSpec->m_pName,
				pReference->m_Name.c_str(), Tool.m_OutBytes > 0 ? pReference->m_OutBytes / Tool.m_OutBytes : 0.0, pReference->m_BestSeconds, Tool.m_BestSeconds,
				Verdict(!pReference->m_Failed && !Tool.m_Failed && !(Smaller && Faster)));
		}
	}
	const double Budget = 32 + Setting.m_BudgetMib;
	for(const CCorpusResult &Result : vResults)
	{
		long Peak = 0;
		bool RunFailed = false;
		for(const CProgram *pProgram : {&Result.m_Tool, &Result.m_Tool2, &Result.m_Tool1, &Result.m_ToolZlib})
		{
			Peak = std::max(Peak, pProgram->m_MaxRssKib);
			RunFailed = RunFailed || pProgram->m_Failed;
		}
		printf("  %s, memory: tool peak %.1f MiB (at most 32 + %.0f in-flight budget = %.0f MiB): %s\n", Result.m_pSpec->m_pName, Peak / 1024.0, Setting.m_BudgetMib, Budget,
			Verdict(!RunFailed && Peak / 1024.0 <= Budget));
		for(const CProgram *pProgram : {&Result.m_Floor, &Result.m_Tool, &Result.m_Tool2, &Result.m_Tool1, &Result.m_ToolZlib, &Result.m_Plain, &Result.m_Pillow,
			    &Result.m_Vips, &Result.m_Magick})
			Failed = Failed || pProgram->m_Failed;
	}

	if(Setting.m_Choice && !vResults.empty())
		Failed = !RunChoice(Setting, vResults) || Failed;

	if(Setting.m_Keep || Failed)
		printf("\nkept: %s\n", Setting.m_Root.c_str());
	else
		test_remove_tree(Setting.m_Root);
	return Failed ? 1 : 0;
}
