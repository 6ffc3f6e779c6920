// bench_run [--maps N] [--rounds R] [--keep] [--tool PATH]
//
// The benchmark in one command. In a fresh temporary folder it writes the
// corpus (N version-4 maps, default 24, of eight 1024x1024 tileset pictures
// each), then runs, R times each (default 3), in turn:
//   floor  bench_floor: the checksum pass, the tables, every pixel block
//          inflated, the raw pixels written; no encoding;
//   plain  bench_plain: the same plus the plain encoding (unfiltered rows,
//          zlib's default level), PNG files written;
//   tool   the pictorake program, copied into the folder and run on all maps
//          without a graphical session; its PNGs land in Extracted/ beside it.
// Each child's wall time and peak resident size (ru_maxrss from wait4) are
// taken; the best wall time and the highest peak of the rounds are reported.
// Then bench_tool_encode measures the per-picture encoding of the tool's PNG
// writer against the plain encoding in one process.
//
// Targets:
//   whole run   tool wall time at most 3x the floor's;
//   encoding    per picture at least 2.5x faster than the plain encoding, and
//               the tool's PNG bytes at most 0.9x the plain ones;
//   memory      tool peak at most 16 MiB + the largest map's pixel blocks +
//               three pictures' worth (the largest picture's pixel bytes).
// Exit status 0 when every run succeeded (whether or not the targets are
// met), 1 otherwise.
#include "corpus.h"

#include <support/files.h>
#include <support/process.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Runs `vArgs` in `Folder` with standard output and standard error in the
// given files and without a graphical session, and waits for it.
CChild run_child(const std::vector<std::string> &vArgs, const std::string &Folder, const std::string &OutPath, const std::string &ErrPath)
{
	CProcessSpec Spec;
	Spec.m_Argv = vArgs;
	Spec.m_Cwd = Folder;
	Spec.m_OutFile = OutPath;
	Spec.m_ErrFile = ErrPath;
	for(char **ppEntry = environ; *ppEntry; ppEntry++)
	{
		if(strncmp(*ppEntry, "DISPLAY=", 8) != 0 && strncmp(*ppEntry, "WAYLAND_DISPLAY=", 16) != 0)
			Spec.m_Env.push_back(*ppEntry);
	}
	const double Start = bench_now_seconds();
	const CProcessResult Result = test_run_process(Spec);
	CChild Child;
	Child.m_Seconds = bench_now_seconds() - Start;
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
int count_entry(const char *, const struct stat *pStat, int Type, struct FTW *)
{
	if(Type == FTW_F)
	{
		s_TreeFiles++;
		s_TreeBytes += pStat->st_size;
	}
	return 0;
}

CTreeSize tree_size(const std::string &Path)
{
	s_TreeFiles = 0;
	s_TreeBytes = 0;
	nftw(Path.c_str(), count_entry, 16, FTW_PHYS);
	CTreeSize Size;
	Size.m_Files = s_TreeFiles;
	Size.m_Bytes = s_TreeBytes;
	return Size;
}

// The key=value words of the last line of a program's output.
std::map<std::string, std::string> parse_values(const std::string &Text)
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

double number(const std::map<std::string, std::string> &Values, const char *pKey)
{
	const auto It = Values.find(pKey);
	return It == Values.end() ? 0 : atof(It->second.c_str());
}

size_t count_text(const std::string &Text, const char *pNeedle)
{
	size_t Count = 0;
	for(size_t At = Text.find(pNeedle); At != std::string::npos; At = Text.find(pNeedle, At + 1))
		Count++;
	return Count;
}

std::string own_folder()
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
	explicit CProgram(const char *pName) :
		m_pName(pName) {}
	const char *m_pName;
	double m_BestSeconds = 0;
	double m_WorstSeconds = 0;
	long m_MaxRssKib = 0;
	bool m_Failed = false;
	std::string m_Output;
};

void record(CProgram &Program, const CChild &Child, const std::string &Output)
{
	if(!Child.m_Started || Child.m_Status != 0)
		Program.m_Failed = true;
	if(Program.m_BestSeconds == 0 || Child.m_Seconds < Program.m_BestSeconds)
		Program.m_BestSeconds = Child.m_Seconds;
	Program.m_WorstSeconds = std::max(Program.m_WorstSeconds, Child.m_Seconds);
	Program.m_MaxRssKib = std::max(Program.m_MaxRssKib, Child.m_MaxRssKib);
	Program.m_Output = Output;
}

const char *verdict(bool Met)
{
	return Met ? "met" : "NOT MET";
}

} // namespace

int main(int argc, char **argv)
{
	int Maps = BENCH_DEFAULT_MAPS;
	int Rounds = 3;
	bool Keep = false;
	std::string Tool = PICTORAKE_TOOL;
	for(int i = 1; i < argc; i++)
	{
		const std::string Arg = argv[i];
		if(Arg == "--maps" && i + 1 < argc)
			Maps = atoi(argv[++i]);
		else if(Arg == "--rounds" && i + 1 < argc)
			Rounds = atoi(argv[++i]);
		else if(Arg == "--tool" && i + 1 < argc)
			Tool = argv[++i];
		else if(Arg == "--keep")
			Keep = true;
		else
		{
			fprintf(stderr, "usage: %s [--maps N] [--rounds R] [--keep] [--tool PATH]\n", argv[0]);
			return 2;
		}
	}
	if(Maps < 1 || Rounds < 1 || Tool.empty())
	{
		fprintf(stderr, "bench_run: needs at least one map and one round, and the tool's path\n");
		return 2;
	}

	const std::string Bin = own_folder();
	const char *pTmp = getenv("TMPDIR");
	std::string Template = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/pictorake-bench-XXXXXX";
	std::vector<char> vTemplate(Template.begin(), Template.end());
	vTemplate.push_back(0);
	if(!mkdtemp(vTemplate.data()))
	{
		fprintf(stderr, "bench_run: cannot make a temporary folder from %s\n", Template.c_str());
		return 1;
	}
	const std::string Root = vTemplate.data();
	const std::string CorpusFolder = Root + "/maps";
	const std::string ToolFolder = Root + "/tool";
	printf("Pictorake benchmark in %s\n", Root.c_str());

	// The corpus.
	CChild Made = run_child({Bin + "/bench_make_corpus", CorpusFolder, std::to_string(Maps)}, Root, Root + "/corpus.log", Root + "/corpus.err");
	if(Made.m_Status != 0)
	{
		fprintf(stderr, "bench_run: the corpus could not be written (see %s/corpus.err)\n", Root.c_str());
		return 1;
	}
	std::vector<std::string> vMaps;
	long long PixelBytes = 0, LargestMapPixels = 0, LargestImage = 0, Images = 0;
	uint32_t Width = 0, Height = 0;
	for(int m = 0; m < Maps; m++)
	{
		vMaps.push_back(CorpusFolder + "/" + bench_map_file_name(m));
		CBenchMap Map;
		if(!Map.Open(vMaps.back()))
		{
			fprintf(stderr, "bench_run: %s: %s\n", vMaps.back().c_str(), Map.m_Error.c_str());
			return 1;
		}
		long long MapPixels = 0;
		for(const CBenchImage &Image : Map.m_vImages)
		{
			if(Image.m_External)
				continue;
			const long long Block = Map.BlockSize(Image.m_PixelIndex);
			MapPixels += Block;
			LargestImage = std::max(LargestImage, 4ll * Image.m_Width * Image.m_Height);
			PixelBytes += 4ll * Image.m_Width * Image.m_Height;
			Width = Image.m_Width;
			Height = Image.m_Height;
			Images++;
		}
		LargestMapPixels = std::max(LargestMapPixels, MapPixels);
	}
	printf("corpus: %d maps, %lld pictures of %ux%u, %.1f MiB of pixels, written in %.1f s\n", Maps, Images, Width, Height, PixelBytes / MIB, Made.m_Seconds);

	if(!bench_make_folder(ToolFolder) || !test_copy_file(Tool, ToolFolder + "/pictorake"))
	{
		fprintf(stderr, "bench_run: cannot copy the tool from %s\n", Tool.c_str());
		return 1;
	}

	CProgram Floor("floor"), Plain("plain"), Program("tool");
	for(int r = 0; r < Rounds; r++)
	{
		printf("round %d of %d...\n", r + 1, Rounds);
		test_remove_tree(Root + "/floor");
		std::vector<std::string> vArgs = {Bin + "/bench_floor", Root + "/floor"};
		vArgs.insert(vArgs.end(), vMaps.begin(), vMaps.end());
		CChild Child = run_child(vArgs, Root, Root + "/floor.log", Root + "/floor.err");
		record(Floor, Child, test_read_file(Root + "/floor.log"));

		test_remove_tree(Root + "/plain");
		vArgs = {Bin + "/bench_plain", Root + "/plain"};
		vArgs.insert(vArgs.end(), vMaps.begin(), vMaps.end());
		Child = run_child(vArgs, Root, Root + "/plain.log", Root + "/plain.err");
		record(Plain, Child, test_read_file(Root + "/plain.log"));

		test_remove_tree(ToolFolder + "/Extracted");
		vArgs = {ToolFolder + "/pictorake"};
		vArgs.insert(vArgs.end(), vMaps.begin(), vMaps.end());
		Child = run_child(vArgs, ToolFolder, Root + "/tool.log", Root + "/tool.err");
		record(Program, Child, test_read_file(Root + "/tool.log"));
	}

	// What the runs wrote.
	const std::map<std::string, std::string> FloorValues = parse_values(Floor.m_Output);
	const std::map<std::string, std::string> PlainValues = parse_values(Plain.m_Output);
	const CTreeSize ToolTree = tree_size(ToolFolder + "/Extracted");
	const long long Completed = (long long)count_text(Program.m_Output, "COMPLETED!");
	if((long long)number(FloorValues, "images") != Images)
		Floor.m_Failed = true;
	if((long long)number(PlainValues, "images") != Images)
		Plain.m_Failed = true;
	if(Completed != Images || ToolTree.m_Files != Images || count_text(Program.m_Output, "FAILED!") > 0)
		Program.m_Failed = true;
	const double FloorBytes = number(FloorValues, "out_bytes");
	const double PlainBytes = number(PlainValues, "out_bytes");
	const double ToolBytes = double(ToolTree.m_Bytes);

	// The encoding alone, in one process.
	std::vector<std::string> vArgs = {Bin + "/bench_tool_encode"};
	vArgs.insert(vArgs.end(), vMaps.begin(), vMaps.end());
	const CChild Encode = run_child(vArgs, Root, Root + "/encode.log", Root + "/encode.err");
	const std::map<std::string, std::string> EncodeValues = parse_values(test_read_file(Root + "/encode.log"));
	const bool EncodeOk = Encode.m_Status == 0 && (long long)number(EncodeValues, "images") == Images;

	struct rusage Own;
	getrusage(RUSAGE_SELF, &Own);

	printf("\n%-6s %8s %8s %9s %13s %15s %13s\n", "run", "wall s", "worst s", "images/s", "pixel MiB/s", "out/raw bytes", "peak RSS MiB");
	const struct
	{
		const CProgram *m_pProgram;
		double m_Bytes;
	} aRows[] = {{&Floor, FloorBytes}, {&Plain, PlainBytes}, {&Program, ToolBytes}};
	for(const auto &Row : aRows)
	{
		const CProgram &P = *Row.m_pProgram;
		printf("%-6s %8.2f %8.2f %9.1f %13.1f %15.4f %13.1f%s\n", P.m_pName, P.m_BestSeconds, P.m_WorstSeconds, Images / P.m_BestSeconds, PixelBytes / MIB / P.m_BestSeconds,
			Row.m_Bytes / double(PixelBytes), P.m_MaxRssKib / 1024.0, P.m_Failed ? "  (RUN FAILED, see its .log/.err)" : "");
	}
	printf("(wall: the best and the worst of %d rounds; peak RSS is the highest of the rounds and includes the %.1f MiB of this runner, which a child inherits until exec)\n",
		Rounds, Own.ru_maxrss / 1024.0);

	printf("\ntargets\n");
	const double WholeRatio = Program.m_BestSeconds / Floor.m_BestSeconds;
	printf("  whole run: tool %.2f s / floor %.2f s = %.2fx (at most 3x): %s\n", Program.m_BestSeconds, Floor.m_BestSeconds, WholeRatio, verdict(WholeRatio <= 3.0 && !Program.m_Failed));

	const double PlainMs = number(EncodeValues, "plain_seconds") * 1000 / double(Images);
	const double ToolMs = number(EncodeValues, "tool_seconds") * 1000 / double(Images);
	const double SpeedUp = ToolMs > 0 ? PlainMs / ToolMs : 0;
	printf("  encoding speed: plain %.1f ms / tool %.1f ms per picture = %.2fx faster (at least 2.5x): %s\n", PlainMs, ToolMs, SpeedUp, verdict(EncodeOk && SpeedUp >= 2.5));
	const double SizeRatio = PlainBytes > 0 ? ToolBytes / PlainBytes : 0;
	printf("  encoding size: tool %.1f KiB / plain %.1f KiB per picture = %.4fx (at most 0.9x): %s\n", ToolBytes / 1024 / Images, PlainBytes / 1024 / Images, SizeRatio,
		verdict(!Program.m_Failed && !Plain.m_Failed && SizeRatio <= 0.9));
	const double Budget = 16 * MIB + double(LargestMapPixels) + 3.0 * double(LargestImage);
	printf("  memory: tool peak %.1f MiB; budget 16 + %.1f (largest map's pixel blocks) + %.1f (three pictures) = %.1f MiB: %s\n", Program.m_MaxRssKib / 1024.0,
		LargestMapPixels / MIB, 3.0 * LargestImage / MIB, Budget / MIB, verdict(!Program.m_Failed && Program.m_MaxRssKib * 1024.0 <= Budget));
	if(EncodeOk)
		printf("  (deflate engine of this build: %s, image level %s)\n", EncodeValues.at("engine").c_str(), EncodeValues.at("level").c_str());
	else
		printf("  (bench_tool_encode failed, see %s/encode.err)\n", Root.c_str());

	const bool Failed = Floor.m_Failed || Plain.m_Failed || Program.m_Failed || !EncodeOk;
	if(Keep || Failed)
		printf("\nkept: %s\n", Root.c_str());
	else
		test_remove_tree(Root);
	return Failed ? 1 : 0;
}
