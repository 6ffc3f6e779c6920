// bench_choose_settings [--threads N] [--table PATH] [--floor NAME=SECONDS]...
//                       [OPTIONS] NAME=FOLDER...
// bench_choose_settings --from PATH [--floor NAME=SECONDS]... [OPTIONS]
// bench_choose_settings --from PATH --eval RULE...
//
// Chooses the PNG writer's settings by measurement, and checks the choice
// leave-one-out. For every picture of every corpus (FOLDER/maps/*.map, the
// folder layout bench_run writes; FOLDER/pillow.log holds pillow_save.py's
// last line for the same maps) it takes each unit the PNG writer packs on its
// own (the whole picture, or each band of a large one, as png_writer.cpp
// splits it) and measures:
//   - the unit's rows filtered by each filter strategy (the tool's own
//     png_filter_band for none, the plain least sum, the weighted choice and
//     paeth; a plain per-row chooser here for the others: "up" counted at a
//     half or at five sixths, and the least estimated entropy of the row's
//     bytes), with the CPU time of the filtering;
//   - each filtered unit deflated by every engine setting of the grid
//     (libdeflate levels 1 to 9; zlib levels 3 to 7 with the default
//     strategy, 4 to 7 with the filtered one), its bytes and CPU time; bands
//     as the writer packs them (libdeflate: a raw stream whose final block is
//     made an ordinary one, about 5 bytes more; zlib: primed with the 32 KiB
//     before the band, ended with a sync flush);
//   - the writer's trial sample of the unit (png_writer.cpp's plan) under each
//     strategy deflated by each trial engine (libdeflate level 1, zlib level 1
//     filtered, zlib level 1 default) and, for the level trials, at
//     libdeflate levels 4 and 6 and zlib's default strategy at 4 and 6.
// Bytes are exact (they match the tool's files, banded pictures within a few
// bytes); times are CPU times of the calling thread, one sample each, taken
// with N threads at work (default 12): good for comparing the settings with
// one another, not for the whole tool's time (bench_run). The measurements go
// to PATH (--table, default choose_settings.tsv); --from reads them back
// instead of measuring, and --eval prints a rule's bytes and CPU on every
// corpus, a rule written as "trial=zd1 weighted=ld6 none=ld4|ld6@2% sum=ld6
// skip".
//
// Then it chooses a rule per build: the trial's candidates (at most --most,
// default 4, of the strategies named by --strategies) and whether the weighted
// choices are tried only where the plain least sum is within a twentieth of
// no filter ("skip"), the trial's engine, and the engine setting for each
// class of rows (--classes: 3, the default, for weighted / unfiltered / the
// rest; 2 for weighted / the rest; 0 for each strategy its own), a level
// trial being a setting too. The rule chosen on a set of corpora is the
// cheapest in CPU (the sum over them of each corpus's CPU per pixel byte)
// that keeps every one within its bytes limit less a margin (--margin,
// default 0.5 %), and within its CPU cap:
//   limits  1.01x Pillow's bytes on the synthetic corpora (names not starting
//           with "art-"), 0.97x on the real art, and 1.00x where even the
//           best strategy for each unit at the build's strongest setting of
//           the grid (the corpus's reach) misses 0.97x; where no rule within
//           the caps meets a corpus's limit, within 0.2 % of the least bytes
//           such rules give it;
//   caps    libdeflate: --cap (default 4.7) times the floor's wall time per
//           pixel byte (--floor, the best of bench_run's rounds): two threads
//           on two cores then take about 0.3 + 0.47 x 4.7 = 2.5x the floor's
//           time (measured, see NOTES.md); zlib: --zlib-cap (default 1.5)
//           times the earlier rule's CPU (CurrentRule: the rule before the leave-one-out
//           choice, kept as the caps' reference).
// By default (--apart to choose each build alone) one trial plan serves both
// builds, so that both make the same choice for every picture: the plan whose
// cheapest settings keep both builds within their limits at the least
// libdeflate CPU; the libdeflate trial is then not had. With --mixed the
// libdeflate build may also take zlib's settings. It prints both builds'
// earlier rules, the rule chosen on all corpora with its figures, and for each
// corpus in turn its bytes under the rule chosen without it; --frontier also
// prints the rules that no other is both cheaper and nearer its limits than.
#include "corpus.h"

#include <pictorake/png_filter.h>
#include <pictorake/png_writer.h>

#include <libdeflate.h>
#include <zlib.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// ---- The encoder's own layout (png_writer.h): its trial sample, its bands,
// the window a piece is primed with and the PNG's frame.
// A libdeflate piece made an ordinary block: the empty stored block after it.
constexpr long long PIECE_TAIL_BYTES = 5;
// The header and the Adler-32 around the pieces.
constexpr long long PIECES_FRAME_BYTES = 6;

// ---- Strategies ---------------------------------------------------------
enum
{
	S_NONE,
	S_SUM,
	S_WEIGHTED, // "up" at 2/3, the tool's
	S_PAETH,
	S_WEIGHTED_HALF, // "up" at 1/2
	S_WEIGHTED_FIVE_SIXTHS, // "up" at 5/6
	S_ENTROPY, // least estimated entropy of the row's filtered bytes
	S_COUNT,
};
const char *const s_apStrategyNames[S_COUNT] = {"none", "sum", "weighted", "paeth", "up1/2", "up5/6", "entropy"};

bool WeightedFamily(int Strategy)
{
	return Strategy == S_WEIGHTED || Strategy == S_WEIGHTED_HALF || Strategy == S_WEIGHTED_FIVE_SIXTHS;
}

inline uint8_t PaethPredict(int a, int b, int c)
{
	const int p = a + b - c;
	const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
	if(pa <= pb && pa <= pc)
		return uint8_t(a);
	return pb <= pc ? uint8_t(b) : uint8_t(c);
}

void FilterRowPlain(int Type, const uint8_t *pRow, const uint8_t *pUp, size_t Bytes, uint8_t *pOut)
{
	for(size_t i = 0; i < Bytes; i++)
	{
		const int a = i >= 4 ? pRow[i - 4] : 0, b = pUp[i], c = i >= 4 ? pUp[i - 4] : 0;
		int Pred = 0;
		switch(Type)
		{
		case 1: Pred = a; break;
		case 2: Pred = b; break;
		case 3: Pred = (a + b) >> 1; break;
		case 4: Pred = PaethPredict(a, b, c); break;
		default: break;
		}
		pOut[i] = uint8_t(pRow[i] - Pred);
	}
}

// The per-row choosers that png_filter.h does not have: least weighted sum
// (UpWeight / 6 for "up", the rest at 6 / 6) or least entropy estimate.
void FilterBandPlain(bool Entropy, uint64_t UpWeight, const uint8_t *pPixels, size_t RowBytes, size_t First, size_t Count, uint8_t *pOut)
{
	std::vector<uint8_t> vZeros(RowBytes, 0), vRows(5 * RowBytes);
	for(size_t y = First; y < First + Count; y++)
	{
		const uint8_t *pRow = pPixels + y * RowBytes;
		const uint8_t *pUp = y == 0 ? vZeros.data() : pRow - RowBytes;
		for(int Type = 0; Type < 5; Type++)
			FilterRowPlain(Type, pRow, pUp, RowBytes, &vRows[Type * RowBytes]);
		int Best = 0;
		double BestScore = 0;
		for(int Type = 0; Type < 5; Type++)
		{
			const uint8_t *pF = &vRows[Type * RowBytes];
			double Score = 0;
			if(Entropy)
			{
				unsigned aCount[256] = {};
				for(size_t i = 0; i < RowBytes; i++)
					aCount[pF[i]]++;
				for(unsigned n : aCount)
					if(n)
						Score -= n * std::log2(double(n) / double(RowBytes));
			}
			else
			{
				uint64_t Sum = 0;
				for(size_t i = 0; i < RowBytes; i++)
					Sum += unsigned(std::abs(int(int8_t(pF[i]))));
				Score = double(Sum * (Type == 2 ? UpWeight : 6));
			}
			if(Type == 0 || Score < BestScore)
			{
				Best = Type;
				BestScore = Score;
			}
		}
		uint8_t *pTo = pOut + (y - First) * (RowBytes + 1);
		pTo[0] = uint8_t(Best);
		memcpy(pTo + 1, &vRows[Best * RowBytes], RowBytes);
	}
}

bool FilterBand(int Strategy, const uint8_t *pPixels, size_t RowBytes, size_t First, size_t Count, uint8_t *pOut)
{
	switch(Strategy)
	{
	case S_NONE: return png_filter_band(PNG_STRATEGY_NONE, pPixels, RowBytes, First, Count, pOut);
	case S_SUM: return png_filter_band(PNG_STRATEGY_SUM, pPixels, RowBytes, First, Count, pOut);
	case S_WEIGHTED: return png_filter_band(PNG_STRATEGY_WEIGHTED, pPixels, RowBytes, First, Count, pOut);
	case S_PAETH: return png_filter_band(PNG_STRATEGY_PAETH, pPixels, RowBytes, First, Count, pOut);
	case S_WEIGHTED_HALF: FilterBandPlain(false, 3, pPixels, RowBytes, First, Count, pOut); return true;
	case S_WEIGHTED_FIVE_SIXTHS: FilterBandPlain(false, 5, pPixels, RowBytes, First, Count, pOut); return true;
	default: FilterBandPlain(true, 6, pPixels, RowBytes, First, Count, pOut); return true;
	}
}

// ---- Engine settings ------------------------------------------------------
enum
{
	K_LIBDEFLATE,
	K_ZLIB_DEFAULT,
	K_ZLIB_FILTERED,
};
struct CEngine
{
	int m_Kind;
	int m_Level;
};
// The grid; the trial engines after it.
const CEngine s_aEngines[] = {
	{K_LIBDEFLATE, 1}, {K_LIBDEFLATE, 2}, {K_LIBDEFLATE, 3}, {K_LIBDEFLATE, 4}, {K_LIBDEFLATE, 5}, {K_LIBDEFLATE, 6}, {K_LIBDEFLATE, 7},
	{K_LIBDEFLATE, 8}, {K_LIBDEFLATE, 9}, {K_ZLIB_DEFAULT, 3}, {K_ZLIB_DEFAULT, 4}, {K_ZLIB_DEFAULT, 5}, {K_ZLIB_DEFAULT, 6},
	{K_ZLIB_DEFAULT, 7}, {K_ZLIB_FILTERED, 4}, {K_ZLIB_FILTERED, 5}, {K_ZLIB_FILTERED, 6}, {K_ZLIB_FILTERED, 7}};
const int E_COUNT = int(sizeof(s_aEngines) / sizeof(s_aEngines[0]));
// The trial engines, on the writer's sample or on half of it (every other run
// of the sample: a sample of every 32nd run of rows); those of s_aStrategyTrials
// choose the strategy, the others serve the level trials below.
const CEngine s_aTrials[] = {{K_LIBDEFLATE, 1}, {K_ZLIB_FILTERED, 1}, {K_ZLIB_DEFAULT, 1}, {K_LIBDEFLATE, 4}, {K_LIBDEFLATE, 6}, {K_ZLIB_DEFAULT, 4},
	{K_ZLIB_DEFAULT, 6}, {K_ZLIB_DEFAULT, 1}, {K_LIBDEFLATE, 4}, {K_LIBDEFLATE, 6}};
const bool s_aTrialHalf[] = {false, false, false, false, false, false, false, true, true, true};
const int T_COUNT = int(sizeof(s_aTrials) / sizeof(s_aTrials[0]));
const int s_aStrategyTrials[] = {0, 1, 2, 7};

// A level trial: the unit's sample, filtered by the strategy chosen, is
// deflated at a low and a high setting; the unit takes the high one only
// where its sample comes out smaller by more than `m_Gain`. It reads the
// picture: some pictures a higher level packs no better, at twice the time.
// With `m_Below`, only units whose sample zlib's level 1 (default strategy,
// the joint trial) packs under that share of its size are tried; the others
// take the low setting. Each is an engine setting of its own in the search,
// after the grid's.
struct CLevelTrial
{
	int m_Low, m_High; // grid settings
	int m_LowTrial, m_HighTrial; // trial engines, the same settings on the sample
	double m_Gain;
	double m_Below = 0; // 0: every unit tried
};
const int T_ZLIB_DEFAULT_1 = 2;
const CLevelTrial s_aLevelTrials[] = {
	{3, 5, 3, 4, 0.0}, {3, 5, 3, 4, 0.01}, {3, 5, 3, 4, 0.02}, {3, 5, 3, 4, 0.04}, // ld4 or ld6
	{10, 12, 5, 6, 0.0}, {10, 12, 5, 6, 0.01}, {10, 12, 5, 6, 0.02}, {10, 12, 5, 6, 0.04}, // zd4 or zd6
	{3, 5, 8, 9, 0.01}, {3, 5, 8, 9, 0.02}, {3, 5, 8, 9, 0.04}, // ld4 or ld6, on half the sample
	{3, 5, 3, 4, 0.02, 0.15}, {3, 5, 3, 4, 0.02, 0.2}, {3, 5, 3, 4, 0.02, 0.25}, // ld4 or ld6 where zlib's level 1 packs well
	{3, 5, 3, 4, 0.03, 0.2}, {3, 5, 3, 4, 0.04, 0.2}, {3, 5, 3, 4, 0.01, 0.2}, {3, 5, 3, 4, 0.02, 0.18}, {3, 5, 3, 4, 0.02, 0.22}};
const int LT_COUNT = int(sizeof(s_aLevelTrials) / sizeof(s_aLevelTrials[0]));
const int E_ALL = E_COUNT + LT_COUNT;

bool EngineIsLibdeflate(int e)
{
	return s_aEngines[e < E_COUNT ? e : s_aLevelTrials[e - E_COUNT].m_Low].m_Kind == K_LIBDEFLATE;
}

std::string EngineName(const CEngine &Engine)
{
	const char *pKind = Engine.m_Kind == K_LIBDEFLATE ? "ld" : (Engine.m_Kind == K_ZLIB_DEFAULT ? "zd" : "zf");
	return pKind + std::to_string(Engine.m_Level);
}

std::string TrialName(int t)
{
	return EngineName(s_aTrials[t]) + (s_aTrialHalf[t] ? "h" : "");
}

// A setting of the search: "ld6", or a level trial "ld4|ld6@2%".
std::string SettingName(int e)
{
	if(e < E_COUNT)
		return EngineName(s_aEngines[e]);
	const CLevelTrial &Trial = s_aLevelTrials[e - E_COUNT];
	std::string Name = EngineName(s_aEngines[Trial.m_Low]) + "|" + EngineName(s_aEngines[Trial.m_High]) + "@" + std::to_string(int(Trial.m_Gain * 100 + 0.5)) +
		"%" + (s_aTrialHalf[Trial.m_HighTrial] ? "h" : "");
	if(Trial.m_Below > 0)
		Name += "<" + std::to_string(int(Trial.m_Below * 100 + 0.5)) + "%";
	return Name;
}

double ThreadSeconds()
{
	timespec Now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
	return double(Now.tv_sec) + double(Now.tv_nsec) * 1e-9;
}

// One thread's compressors, kept from unit to unit as the tool keeps them.
class CPackers
{
	libdeflate_compressor *m_apLibdeflate[13] = {};
	z_stream m_aZlib[2][2][10]; // [raw][filtered][level]
	bool m_aZlibReady[2][2][10] = {};
	std::vector<uint8_t> m_vOut;

	z_stream *Zlib(bool Raw, bool Filtered, int Level)
	{
		z_stream &Stream = m_aZlib[Raw][Filtered][Level];
		if(!m_aZlibReady[Raw][Filtered][Level])
		{
			Stream = z_stream();
			if(deflateInit2(&Stream, Level, Z_DEFLATED, Raw ? -MAX_WBITS : MAX_WBITS, 8, Filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
				return nullptr;
			m_aZlibReady[Raw][Filtered][Level] = true;
		}
		else if(deflateReset(&Stream) != Z_OK)
			return nullptr;
		return &Stream;
	}

public:
	CPackers() = default;
	CPackers(const CPackers &) = delete;
	CPackers &operator=(const CPackers &) = delete;
	~CPackers()
	{
		for(libdeflate_compressor *p : m_apLibdeflate)
			libdeflate_free_compressor(p);
		for(int r = 0; r < 2; r++)
			for(int f = 0; f < 2; f++)
				for(int l = 0; l < 10; l++)
					if(m_aZlibReady[r][f][l])
						deflateEnd(&m_aZlib[r][f][l]);
	}

	// The bytes of `Size` bytes at `pData` packed as the writer packs a unit:
	// a whole zlib stream, or a piece (`Piece`) with the window before it and
	// whether it is the last; -1 on failure. `*pSeconds` gets the CPU time.
	long long Pack(const CEngine &Engine, const uint8_t *pData, size_t Size, bool Piece, const uint8_t *pWindow, size_t WindowSize, bool Last, double *pSeconds)
	{
		const size_t Bound = compressBound(uLong(Size)) + 1024;
		if(m_vOut.size() < Bound)
			m_vOut.resize(Bound);
		long long Bytes = -1;
		const double Start = ThreadSeconds();
		if(Engine.m_Kind == K_LIBDEFLATE)
		{
			libdeflate_compressor *&pCompressor = m_apLibdeflate[Engine.m_Level];
			if(!pCompressor)
				pCompressor = libdeflate_alloc_compressor(Engine.m_Level);
			const size_t Written = Piece ? libdeflate_deflate_compress(pCompressor, pData, Size, m_vOut.data(), m_vOut.size()) :
						       libdeflate_zlib_compress(pCompressor, pData, Size, m_vOut.data(), m_vOut.size());
			if(Written > 0)
				Bytes = (long long)Written + (Piece && !Last ? PIECE_TAIL_BYTES : 0);
		}
		else
		{
			z_stream *pStream = Zlib(Piece, Engine.m_Kind == K_ZLIB_FILTERED, Engine.m_Level);
			if(pStream && (!Piece || WindowSize == 0 || deflateSetDictionary(pStream, pWindow, uInt(WindowSize)) == Z_OK))
			{
				pStream->next_in = const_cast<Bytef *>(pData);
				pStream->avail_in = uInt(Size);
				pStream->next_out = m_vOut.data();
				pStream->avail_out = uInt(m_vOut.size());
				const int Flush = Piece && !Last ? Z_SYNC_FLUSH : Z_FINISH;
				const int Status = deflate(pStream, Flush);
				if(Flush == Z_FINISH ? Status == Z_STREAM_END : (Status == Z_OK && pStream->avail_in == 0))
					Bytes = (long long)pStream->total_out;
			}
		}
		*pSeconds = ThreadSeconds() - Start;
		return Bytes;
	}
};

// ---- The measurements -----------------------------------------------------
struct CUnit
{
	int m_Corpus = 0;
	int m_Picture = 0; // within its corpus
	int m_Band = 0;
	int m_Bands = 1;
	long long m_InBytes = 0; // filtered bytes
	bool m_Tried = true; // false: at most PNG_WRITER_TRIAL_MIN_BYTES, no trial
	double m_aFilterSeconds[S_COUNT] = {};
	long long m_aTrialBytes[S_COUNT][T_COUNT] = {};
	double m_aTrialSeconds[S_COUNT][T_COUNT] = {}; // deflating the sample
	double m_SampleShare = 1; // the sample's bytes over the unit's
	double m_HalfShare = 1; // half the sample's
	long long m_aBytes[S_COUNT][E_ALL] = {};
	double m_aSeconds[S_COUNT][E_ALL] = {};
};

// The level trials' settings of a unit, from its grid settings and trials:
// the time of a level trial is that of the setting taken and of both
// deflates of the sample.
void FillLevelTrials(CUnit &U)
{
	for(int l = 0; l < LT_COUNT; l++)
	{
		const CLevelTrial &Trial = s_aLevelTrials[l];
		for(int s = 0; s < S_COUNT; s++)
		{
			const bool Probed = U.m_Tried && (Trial.m_Below <= 0 || double(U.m_aTrialBytes[s][T_ZLIB_DEFAULT_1]) < Trial.m_Below * U.m_SampleShare * double(U.m_InBytes));
			const bool High = Probed && double(U.m_aTrialBytes[s][Trial.m_HighTrial]) < double(U.m_aTrialBytes[s][Trial.m_LowTrial]) * (1 - Trial.m_Gain);
			const int e = High ? Trial.m_High : Trial.m_Low;
			U.m_aBytes[s][E_COUNT + l] = U.m_aBytes[s][e];
			U.m_aSeconds[s][E_COUNT + l] = U.m_aSeconds[s][e] + (Probed ? U.m_aTrialSeconds[s][Trial.m_LowTrial] + U.m_aTrialSeconds[s][Trial.m_HighTrial] : 0);
		}
	}
}

struct CCorpus
{
	std::string m_Name;
	std::string m_Folder;
	bool m_Synthetic = true;
	long long m_PillowBytes = 0;
	long long m_PixelBytes = 0;
	int m_Pictures = 0;
	double m_Target = 1.01; // bytes over Pillow's
	// What a rule must meet on this corpus to be chosen: the target, or
	// where even the best strategy for each unit at the build's strongest
	// setting of the grid (its reach) misses the target, 1.00: not worse
	// than Pillow.
	double m_Limit = 1.01;
	double m_Reach = 0;
	// The most CPU a rule may take here, ns per pixel byte (0: no cap).
	double m_Cap = 0;
	// The floor's time here, ns per pixel byte (--floor; 0: not given).
	double m_FloorNs = 0;
};

struct CJob
{
	int m_Corpus;
	int m_Picture;
	std::string m_Map;
	int m_Block;
	uint32_t m_Width, m_Height;
};

bool MeasurePicture(const CJob &Job, CPackers &Packers, std::vector<CUnit> &vUnits, std::string &Error)
{
	CBenchMap Map;
	std::vector<uint8_t> vPixels;
	if(!Map.Open(Job.m_Map) || !Map.LoadBlock(Job.m_Block, vPixels))
	{
		Error = Job.m_Map + ": " + Map.m_Error;
		return false;
	}
	const size_t RowBytes = size_t(Job.m_Width) * 4, Height = Job.m_Height, Filtered = (RowBytes + 1) * Height;
	size_t Bands = 1;
	const size_t Rows = png_writer_band_rows(RowBytes, Height, &Bands);
	std::vector<std::vector<uint8_t>> vFiltered(S_COUNT, std::vector<uint8_t>(Filtered));
	std::vector<CUnit> vMine(Bands);
	for(size_t Band = 0; Band < Bands; Band++)
	{
		CUnit &Unit = vMine[Band];
		Unit.m_Corpus = Job.m_Corpus;
		Unit.m_Picture = Job.m_Picture;
		Unit.m_Band = int(Band);
		Unit.m_Bands = int(Bands);
		const size_t First = Band * Rows, Count = std::min(Rows, Height - First);
		Unit.m_InBytes = (long long)(Count * (RowBytes + 1));
		for(int s = 0; s < S_COUNT; s++)
		{
			const double Start = ThreadSeconds();
			if(!FilterBand(s, vPixels.data(), RowBytes, First, Count, vFiltered[s].data() + First * (RowBytes + 1)))
			{
				Error = "filtering failed";
				return false;
			}
			Unit.m_aFilterSeconds[s] = ThreadSeconds() - Start;
		}
	}
	std::vector<uint8_t> vSample;
	for(size_t Band = 0; Band < Bands; Band++)
	{
		CUnit &Unit = vMine[Band];
		const size_t First = Band * Rows, Count = std::min(Rows, Height - First);
		const size_t Offset = First * (RowBytes + 1);
		Unit.m_Tried = size_t(Unit.m_InBytes) > PNG_WRITER_TRIAL_MIN_BYTES;
		size_t Runs = 0, RunRows = 0, Step = 0;
		png_writer_sample_plan(RowBytes, Count, &Runs, &RunRows, &Step);
		const size_t RunBytes = RunRows * (RowBytes + 1);
		Unit.m_SampleShare = double(Runs * RunBytes) / double(Unit.m_InBytes);
		const size_t HalfRuns = Runs > 1 ? (Runs + 1) / 2 : 1;
		Unit.m_HalfShare = double(HalfRuns * RunBytes) / double(Unit.m_InBytes);
		std::vector<uint8_t> vHalf;
		for(int s = 0; s < S_COUNT; s++)
		{
			const uint8_t *pRows = vFiltered[s].data();
			vSample.resize(Runs * RunBytes);
			for(size_t Run = 0; Run < Runs; Run++)
				memcpy(&vSample[Run * RunBytes], pRows + (First + Run * Step) * (RowBytes + 1), RunBytes);
			vHalf.resize(HalfRuns * RunBytes);
			for(size_t Run = 0; Run < HalfRuns; Run++)
				memcpy(&vHalf[Run * RunBytes], &vSample[(Runs > 1 ? 2 * Run : 0) * RunBytes], RunBytes);
			for(int t = 0; t < T_COUNT; t++)
			{
				const std::vector<uint8_t> &vIn = s_aTrialHalf[t] ? vHalf : vSample;
				Unit.m_aTrialBytes[s][t] = Packers.Pack(s_aTrials[t], vIn.data(), vIn.size(), false, nullptr, 0, true, &Unit.m_aTrialSeconds[s][t]);
			}
			const size_t Window = std::min(Offset, PNG_WRITER_PIECE_WINDOW);
			for(int e = 0; e < E_COUNT; e++)
			{
				Unit.m_aBytes[s][e] = Packers.Pack(s_aEngines[e], pRows + Offset, size_t(Unit.m_InBytes), Bands > 1, pRows + Offset - Window, Window, Band + 1 == Bands,
					&Unit.m_aSeconds[s][e]);
				if(Unit.m_aBytes[s][e] < 0)
				{
					Error = "packing failed";
					return false;
				}
			}
		}
	}
	for(CUnit &Unit : vMine)
		FillLevelTrials(Unit);
	vUnits.insert(vUnits.end(), vMine.begin(), vMine.end());
	return true;
}

// The plain chooser against the tool's, on one picture: at the tool's weights
// ("up" at 4/6) and with no weight (6/6) it gives the tool's bytes.
bool PlainChoosersAgree(const std::vector<uint8_t> &vPixels, size_t RowBytes, size_t Height)
{
	const size_t Size = (RowBytes + 1) * Height;
	std::vector<uint8_t> vTool(Size), vPlain(Size);
	for(int Weighted = 0; Weighted < 2; Weighted++)
	{
		png_filter_band(Weighted ? PNG_STRATEGY_WEIGHTED : PNG_STRATEGY_SUM, vPixels.data(), RowBytes, 0, Height, vTool.data());
		FilterBandPlain(false, Weighted ? 4 : 6, vPixels.data(), RowBytes, 0, Height, vPlain.data());
		if(vTool != vPlain)
			return false;
	}
	return true;
}

// ---- The table --------------------------------------------------------------
bool WriteTable(const std::string &Path, const std::vector<CCorpus> &vCorpora, const std::vector<CUnit> &vUnits)
{
	FILE *pFile = fopen(Path.c_str(), "w");
	if(!pFile)
		return false;
	for(const CCorpus &Corpus : vCorpora)
		fprintf(pFile, "corpus\t%s\t%d\t%lld\t%lld\t%d\n", Corpus.m_Name.c_str(), Corpus.m_Synthetic ? 1 : 0, Corpus.m_PillowBytes, Corpus.m_PixelBytes, Corpus.m_Pictures);
	for(const CUnit &U : vUnits)
	{
		fprintf(pFile, "unit\t%d\t%d\t%d\t%d\t%lld\t%d\t%.9g\t%.9g", U.m_Corpus, U.m_Picture, U.m_Band, U.m_Bands, U.m_InBytes, U.m_Tried ? 1 : 0, U.m_SampleShare,
			U.m_HalfShare);
		for(int s = 0; s < S_COUNT; s++)
		{
			fprintf(pFile, "\t%.6g", U.m_aFilterSeconds[s]);
			for(int t = 0; t < T_COUNT; t++)
				fprintf(pFile, "\t%lld\t%.6g", U.m_aTrialBytes[s][t], U.m_aTrialSeconds[s][t]);
			for(int e = 0; e < E_COUNT; e++)
				fprintf(pFile, "\t%lld\t%.6g", U.m_aBytes[s][e], U.m_aSeconds[s][e]);
		}
		fprintf(pFile, "\n");
	}
	return fclose(pFile) == 0;
}

bool ReadTable(const std::string &Path, std::vector<CCorpus> &vCorpora, std::vector<CUnit> &vUnits)
{
	std::ifstream File(Path);
	if(!File)
		return false;
	for(std::string Line; std::getline(File, Line);)
	{
		std::istringstream Fields(Line);
		std::string Kind;
		Fields >> Kind;
		if(Kind == "corpus")
		{
			CCorpus Corpus;
			int Synthetic = 0;
			Fields >> Corpus.m_Name >> Synthetic >> Corpus.m_PillowBytes >> Corpus.m_PixelBytes >> Corpus.m_Pictures;
			Corpus.m_Synthetic = Synthetic != 0;
			Corpus.m_Target = Corpus.m_Limit = Corpus.m_Synthetic ? 1.01 : 0.97;
			vCorpora.push_back(Corpus);
		}
		else if(Kind == "unit")
		{
			CUnit U;
			int Tried = 0;
			Fields >> U.m_Corpus >> U.m_Picture >> U.m_Band >> U.m_Bands >> U.m_InBytes >> Tried >> U.m_SampleShare >> U.m_HalfShare;
			U.m_Tried = Tried != 0;
			for(int s = 0; s < S_COUNT; s++)
			{
				Fields >> U.m_aFilterSeconds[s];
				for(int t = 0; t < T_COUNT; t++)
					Fields >> U.m_aTrialBytes[s][t] >> U.m_aTrialSeconds[s][t];
				for(int e = 0; e < E_COUNT; e++)
					Fields >> U.m_aBytes[s][e] >> U.m_aSeconds[s][e];
			}
			if(!Fields)
				return false;
			FillLevelTrials(U);
			vUnits.push_back(U);
		}
	}
	return !vCorpora.empty();
}

// ---- Rules ---------------------------------------------------------------------
// Strategies in the order of the trial's ties: the earlier wins.
const int s_aTieOrder[S_COUNT] = {S_WEIGHTED, S_WEIGHTED_HALF, S_WEIGHTED_FIVE_SIXTHS, S_NONE, S_SUM, S_PAETH, S_ENTROPY};

struct CRule
{
	unsigned m_Candidates = 0; // bit per strategy
	bool m_Skip = false; // weighted choices tried only where sum <= 21/20 none
	int m_Trial = 0;
	int m_aEngine[S_COUNT] = {}; // engine setting per strategy; S_WEIGHTED's also for untried units
};

std::string RuleText(const CRule &Rule)
{
	std::string Text = "trial " + TrialName(Rule.m_Trial) + " {";
	bool First = true;
	for(int s : s_aTieOrder)
	{
		if(!(Rule.m_Candidates >> s & 1))
			continue;
		Text += (First ? "" : ", ") + std::string(s_apStrategyNames[s]) + " " + SettingName(Rule.m_aEngine[s]);
		First = false;
	}
	Text += "}";
	if(!(Rule.m_Candidates >> S_WEIGHTED & 1))
		Text += " untried: weighted " + SettingName(Rule.m_aEngine[S_WEIGHTED]);
	if(Rule.m_Skip)
		Text += " skip";
	return Text;
}

// The strategy a rule's trial gives a unit.
int TrialChoice(const CUnit &U, unsigned Candidates, bool Skip, int Trial)
{
	if(!U.m_Tried)
		return S_WEIGHTED;
	const bool WeightedTried = !Skip || U.m_aTrialBytes[S_SUM][Trial] * 20 < U.m_aTrialBytes[S_NONE][Trial] * 21;
	int Best = -1;
	long long BestBytes = 0;
	for(int s : s_aTieOrder)
	{
		if(!(Candidates >> s & 1) || (WeightedFamily(s) && !WeightedTried))
			continue;
		if(Best < 0 || U.m_aTrialBytes[s][Trial] < BestBytes)
		{
			Best = s;
			BestBytes = U.m_aTrialBytes[s][Trial];
		}
	}
	return Best;
}

// The CPU time of the trial a rule runs on a unit: filtering the sample and
// deflating it, each strategy tried.
double TrialSeconds(const CUnit &U, unsigned Candidates, bool Skip, int Trial)
{
	if(!U.m_Tried)
		return 0;
	const bool WeightedTried = !Skip || U.m_aTrialBytes[S_SUM][Trial] * 20 < U.m_aTrialBytes[S_NONE][Trial] * 21;
	double Seconds = 0;
	for(int s = 0; s < S_COUNT; s++)
	{
		if(!(Candidates >> s & 1) || (WeightedFamily(s) && !WeightedTried))
			continue;
		Seconds += U.m_aTrialSeconds[s][Trial] + U.m_aFilterSeconds[s] * (s_aTrialHalf[Trial] ? U.m_HalfShare : U.m_SampleShare);
	}
	return Seconds;
}

// Per corpus, for a rule's trial: the bytes and seconds of the units that
// take each strategy at each engine setting, and the trial's seconds.
struct CSplit
{
	std::vector<double> m_vTrialSeconds; // per corpus
	// [corpus][strategy][engine]
	std::vector<std::vector<std::vector<long long>>> m_vBytes;
	std::vector<std::vector<std::vector<double>>> m_vSeconds;
	std::vector<long long> m_vFixedBytes; // frames, per corpus
};

CSplit SplitUnits(const std::vector<CCorpus> &vCorpora, const std::vector<CUnit> &vUnits, unsigned Candidates, bool Skip, int Trial)
{
	CSplit Split;
	const size_t C = vCorpora.size();
	Split.m_vTrialSeconds.assign(C, 0);
	Split.m_vBytes.assign(C, std::vector<std::vector<long long>>(S_COUNT, std::vector<long long>(E_ALL, 0)));
	Split.m_vSeconds.assign(C, std::vector<std::vector<double>>(S_COUNT, std::vector<double>(E_ALL, 0)));
	Split.m_vFixedBytes.assign(C, 0);
	for(const CUnit &U : vUnits)
	{
		const int s = TrialChoice(U, Candidates, Skip, Trial);
		Split.m_vTrialSeconds[U.m_Corpus] += TrialSeconds(U, Candidates, Skip, Trial);
		if(U.m_Band == 0)
			Split.m_vFixedBytes[U.m_Corpus] += PNG_WRITER_FRAME_BYTES + (U.m_Bands > 1 ? PIECES_FRAME_BYTES : 0);
		// The filtering of the unit itself (none costs nothing: stb's rows stay).
		const double Filter = s == S_NONE ? 0 : U.m_aFilterSeconds[s];
		for(int e = 0; e < E_ALL; e++)
		{
			Split.m_vBytes[U.m_Corpus][s][e] += U.m_aBytes[s][e];
			Split.m_vSeconds[U.m_Corpus][s][e] += U.m_aSeconds[s][e] + Filter;
		}
	}
	return Split;
}

struct CEvaluation
{
	std::vector<double> m_vRatio; // bytes over Pillow's, per corpus
	std::vector<double> m_vNsPerByte; // CPU per pixel byte, per corpus
	std::vector<long long> m_vBytes;
};

CEvaluation Evaluate(const std::vector<CCorpus> &vCorpora, const CSplit &Split, const CRule &Rule)
{
	CEvaluation Result;
	for(size_t c = 0; c < vCorpora.size(); c++)
	{
		long long Bytes = Split.m_vFixedBytes[c];
		double Seconds = Split.m_vTrialSeconds[c];
		for(int s = 0; s < S_COUNT; s++)
		{
			Bytes += Split.m_vBytes[c][s][Rule.m_aEngine[s]];
			Seconds += Split.m_vSeconds[c][s][Rule.m_aEngine[s]];
		}
		Result.m_vBytes.push_back(Bytes);
		Result.m_vRatio.push_back(double(Bytes) / double(vCorpora[c].m_PillowBytes));
		Result.m_vNsPerByte.push_back(Seconds * 1e9 / double(vCorpora[c].m_PixelBytes));
	}
	return Result;
}

// The engine settings a build can use for each strategy's rows: its own
// engine's, and with `Mixed` the libdeflate build also zlib's (it links both).
std::vector<int> EngineOptions(bool Libdeflate, bool Mixed)
{
	std::vector<int> vOptions;
	for(int e = 0; e < E_ALL; e++)
		if(EngineIsLibdeflate(e) == Libdeflate || (Libdeflate && Mixed))
			vOptions.push_back(e);
	return vOptions;
}

struct CChoice
{
	bool m_Found = false;
	CRule m_Rule;
	double m_Cost = 0;
	double m_Worst = 0; // the largest bytes over limit of its corpora
	bool m_Nearest = false; // no rule met every limit: the nearest
};

// The trial settings a search goes through.
struct CTrialPlan
{
	unsigned m_Candidates;
	bool m_Skip;
	int m_Trial;
};

// How the settings of a rule's strategies are tied together in a search.
enum
{
	CLASSES_PER_STRATEGY = 0, // each strategy its own setting
	CLASSES_TWO = 2, // the weighted choices at one setting, the rest at another
	CLASSES_THREE = 3, // the weighted choices, no filter, the rest
};

// Calls `Visit(Rule, Ratios, Cost)` for every rule of the plans whose CPU is
// within the cap on every training corpus: its bytes over Pillow's on each
// training corpus (0 for the others) and its cost, the sum over the training
// corpora of their CPU per pixel byte.
template<typename FVisit>
void EachRule(const std::vector<CCorpus> &vCorpora, const std::vector<CTrialPlan> &vPlans, const std::vector<CSplit> &vSplits, const std::vector<bool> &vTraining,
	const std::vector<int> &vOptions, int Classes, FVisit &&Visit)
{
	std::vector<double> vRatios(vCorpora.size(), 0);
	for(size_t p = 0; p < vPlans.size(); p++)
	{
		const CSplit &Split = vSplits[p];
		std::vector<int> vUsed;
		for(int s = 0; s < S_COUNT; s++)
			if((vPlans[p].m_Candidates >> s & 1) || s == S_WEIGHTED)
				vUsed.push_back(s);
		std::vector<std::vector<int>> vGroups;
		if(Classes == CLASSES_PER_STRATEGY)
		{
			for(int s : vUsed)
				vGroups.push_back({s});
		}
		else
		{
			std::vector<std::vector<int>> vAll(3);
			for(int s : vUsed)
				vAll[WeightedFamily(s) ? 0 : (s == S_NONE && Classes == CLASSES_THREE ? 1 : 2)].push_back(s);
			for(const std::vector<int> &vGroup : vAll)
				if(!vGroup.empty())
					vGroups.push_back(vGroup);
		}
		std::vector<size_t> vAt(vGroups.size(), 0);
		for(;;)
		{
			CRule Rule;
			Rule.m_Candidates = vPlans[p].m_Candidates;
			Rule.m_Skip = vPlans[p].m_Skip;
			Rule.m_Trial = vPlans[p].m_Trial;
			for(int s = 0; s < S_COUNT; s++)
				Rule.m_aEngine[s] = vOptions[0];
			for(size_t i = 0; i < vGroups.size(); i++)
				for(int s : vGroups[i])
					Rule.m_aEngine[s] = vOptions[vAt[i]];
			double Cost = 0;
			bool Capped = true;
			for(size_t c = 0; c < vCorpora.size() && Capped; c++)
			{
				if(!vTraining[c])
					continue;
				long long Bytes = Split.m_vFixedBytes[c];
				double Seconds = Split.m_vTrialSeconds[c];
				for(int s : vUsed)
				{
					Bytes += Split.m_vBytes[c][s][Rule.m_aEngine[s]];
					Seconds += Split.m_vSeconds[c][s][Rule.m_aEngine[s]];
				}
				const double NsPerByte = Seconds * 1e9 / double(vCorpora[c].m_PixelBytes);
				Capped = vCorpora[c].m_Cap <= 0 || NsPerByte <= vCorpora[c].m_Cap;
				vRatios[c] = double(Bytes) / double(vCorpora[c].m_PillowBytes);
				Cost += NsPerByte;
			}
			if(Capped)
				Visit(Rule, vRatios, Cost);
			size_t i = 0;
			for(; i < vAt.size(); i++)
			{
				if(++vAt[i] < vOptions.size())
					break;
				vAt[i] = 0;
			}
			if(i == vAt.size())
				break;
		}
	}
}

// A training corpus whose limit no rule within the CPU caps meets must come
// within NEAR_REACH (0.2 %) of the least bytes any such rule gives it.
const double NEAR_REACH = 0.002;
// The share under its limit that a rule must keep on each training corpus
// (--margin): a rule that meets a corpus by a hair is not taken for one that
// will meet the next.
double g_Margin = 0.005;

// The rule chosen on the training corpora: the cheapest within the CPU caps
// that meets every training corpus's limit, or where no rule within the caps
// meets one, comes within NEAR_REACH of the least bytes such rules give it;
// should no rule meet all those at once, the one nearest them (the least
// largest bytes over limit), the cheaper on a tie.
// With `pFrontier`, also every rule that no other is both cheaper than and
// nearer its limits (on its worst corpus) than.
CChoice Choose(const std::vector<CCorpus> &vCorpora, const std::vector<CTrialPlan> &vPlans, const std::vector<CSplit> &vSplits, const std::vector<bool> &vTraining,
	const std::vector<int> &vOptions, int Classes, std::vector<CChoice> *pFrontier = nullptr, std::vector<double> *pLimits = nullptr,
	const std::vector<double> *pGivenLimits = nullptr)
{
	const size_t C = vCorpora.size();
	std::vector<double> vLimits(C, 0);
	if(pGivenLimits)
		vLimits = *pGivenLimits;
	else
	{
		std::vector<double> vLeast(C, 1e300);
		EachRule(vCorpora, vPlans, vSplits, vTraining, vOptions, Classes, [&](const CRule &, const std::vector<double> &vRatios, double) {
			for(size_t c = 0; c < C; c++)
				vLeast[c] = std::min(vLeast[c], vRatios[c]);
		});
		for(size_t c = 0; c < C; c++)
			vLimits[c] = std::max(vCorpora[c].m_Limit * (1 - g_Margin), vLeast[c] * (1 + NEAR_REACH));
	}
	if(pLimits)
		*pLimits = vLimits;
	CChoice Best, Fallback;
	EachRule(vCorpora, vPlans, vSplits, vTraining, vOptions, Classes, [&](const CRule &Rule, const std::vector<double> &vRatios, double Cost) {
		bool Met = true;
		double Worst = 0;
		for(size_t c = 0; c < C; c++)
		{
			if(!vTraining[c])
				continue;
			Met = Met && vRatios[c] <= vLimits[c];
			Worst = std::max(Worst, vRatios[c] / vCorpora[c].m_Limit);
		}
		if(Met && (!Best.m_Found || Cost < Best.m_Cost))
		{
			Best.m_Found = true;
			Best.m_Rule = Rule;
			Best.m_Cost = Cost;
			Best.m_Worst = Worst;
		}
		// Should no rule meet every limit at once: the one nearest them on
		// its worst corpus.
		double Nearest = 0;
		for(size_t c = 0; c < C; c++)
			if(vTraining[c])
				Nearest = std::max(Nearest, vRatios[c] / vLimits[c]);
		if(!Met && !Best.m_Found && (!Fallback.m_Found || Nearest < Fallback.m_Worst || (Nearest == Fallback.m_Worst && Cost < Fallback.m_Cost)))
		{
			Fallback.m_Found = true;
			Fallback.m_Rule = Rule;
			Fallback.m_Cost = Cost;
			Fallback.m_Worst = Nearest;
		}
		if(!pFrontier)
			return;
		for(const CChoice &Other : *pFrontier)
			if(Other.m_Cost <= Cost && Other.m_Worst <= Worst)
				return;
		std::vector<CChoice> vKept;
		for(const CChoice &Other : *pFrontier)
			if(!(Cost <= Other.m_Cost && Worst <= Other.m_Worst))
				vKept.push_back(Other);
		CChoice Point;
		Point.m_Found = true;
		Point.m_Rule = Rule;
		Point.m_Cost = Cost;
		Point.m_Worst = Worst;
		vKept.push_back(Point);
		pFrontier->swap(vKept);
	});
	if(!Best.m_Found && Fallback.m_Found)
	{
		Best = Fallback;
		Best.m_Nearest = true;
	}
	return Best;
}

void PrintEvaluation(const std::vector<CCorpus> &vCorpora, const CEvaluation &Eval)
{
	printf("    %-14s %12s %12s %9s %7s %8s %8s\n", "corpus", "bytes", "Pillow's", "x Pillow", "target", "ns/B", "/ floor");
	for(size_t c = 0; c < vCorpora.size(); c++)
	{
		char aFloor[32] = "-";
		if(vCorpora[c].m_FloorNs > 0)
			snprintf(aFloor, sizeof(aFloor), "%.2f", Eval.m_vNsPerByte[c] / vCorpora[c].m_FloorNs);
		printf("    %-14s %12lld %12lld %9.4f %7.2f %8.2f %8s%s\n", vCorpora[c].m_Name.c_str(), Eval.m_vBytes[c], vCorpora[c].m_PillowBytes, Eval.m_vRatio[c],
			vCorpora[c].m_Target, Eval.m_vNsPerByte[c], aFloor, Eval.m_vRatio[c] <= vCorpora[c].m_Target ? "" : "  over");
	}
}

// Each corpus's reach on a build: every unit at the best strategy for it at
// the build's strongest settings of the grid (the best of them per unit);
// where it misses the target, the limit a rule must meet there is 1.00.
void SetLimits(std::vector<CCorpus> &vCorpora, const std::vector<CUnit> &vUnits, bool Libdeflate)
{
	std::vector<int> vStrongest;
	for(int e = 0; e < E_COUNT; e++)
	{
		const bool Mine = (s_aEngines[e].m_Kind == K_LIBDEFLATE) == Libdeflate;
		bool Top = Mine;
		for(int f = 0; f < E_COUNT && Top; f++)
			Top = s_aEngines[f].m_Kind != s_aEngines[e].m_Kind || s_aEngines[f].m_Level <= s_aEngines[e].m_Level;
		if(Top)
			vStrongest.push_back(e);
	}
	std::vector<long long> vBytes(vCorpora.size(), 0);
	for(const CUnit &U : vUnits)
	{
		long long Best = -1;
		for(int s = 0; s < S_COUNT; s++)
			for(int e : vStrongest)
				if(Best < 0 || U.m_aBytes[s][e] < Best)
					Best = U.m_aBytes[s][e];
		vBytes[U.m_Corpus] += Best + (U.m_Band == 0 ? PNG_WRITER_FRAME_BYTES + (U.m_Bands > 1 ? PIECES_FRAME_BYTES : 0) : 0);
	}
	std::string Strongest;
	for(int e : vStrongest)
		Strongest += (Strongest.empty() ? "" : "/") + EngineName(s_aEngines[e]);
	printf("  reach (each unit at its best strategy and the best of %s), and the limit a rule must meet:\n", Strongest.c_str());
	for(size_t c = 0; c < vCorpora.size(); c++)
	{
		CCorpus &Corpus = vCorpora[c];
		Corpus.m_Reach = double(vBytes[c]) / double(Corpus.m_PillowBytes);
		Corpus.m_Limit = Corpus.m_Reach <= Corpus.m_Target ? Corpus.m_Target : 1.00;
		printf("    %-14s reach %.4f, target %.2f, limit %.2f%s\n", Corpus.m_Name.c_str(), Corpus.m_Reach, Corpus.m_Target, Corpus.m_Limit,
			Corpus.m_Limit != Corpus.m_Target ? " (the target is out of the grid's reach)" : "");
	}
}

// The rule before the leave-one-out choice (light rows at libdeflate level 1),
// the reference of the zlib build's CPU cap; the tool's rule now is the one
// chosen, as bench/NOTES.md records it.
CRule CurrentRule(bool Libdeflate)
{
	CRule Rule;
	Rule.m_Candidates = 1u << S_NONE | 1u << S_SUM | 1u << S_WEIGHTED;
	Rule.m_Skip = true;
	auto find = [](int Kind, int Level) {
		for(int e = 0; e < E_COUNT; e++)
			if(s_aEngines[e].m_Kind == Kind && s_aEngines[e].m_Level == Level)
				return e;
		return 0;
	};
	Rule.m_Trial = Libdeflate ? 0 : 1;
	const int Light = Libdeflate ? find(K_LIBDEFLATE, 1) : find(K_ZLIB_DEFAULT, 5);
	const int Heavy = Libdeflate ? find(K_LIBDEFLATE, 5) : find(K_ZLIB_FILTERED, 6);
	for(int s = 0; s < S_COUNT; s++)
		Rule.m_aEngine[s] = WeightedFamily(s) ? Heavy : Light;
	return Rule;
}

// What a search needs on one build: the corpora with this build's limits and
// CPU caps, the trial plans, each plan's split of the units, the settings.
struct CBuildSearch
{
	bool m_Libdeflate = true;
	std::vector<CCorpus> m_vCorpora;
	std::vector<CTrialPlan> m_vPlans;
	std::vector<CSplit> m_vSplits;
	std::vector<int> m_vOptions;
};

struct CSearchOptions
{
	unsigned m_Strategies = (1u << S_COUNT) - 1;
	unsigned m_Trials = (1u << T_COUNT) - 1;
	int m_MostCandidates = 4;
	int m_Classes = CLASSES_THREE;
	bool m_Frontier = false;
	bool m_Joint = true;
	bool m_Mixed = false;
	double m_LibdeflateCap = 4.7;
	double m_ZlibCapTimes = 1.5;
};

CBuildSearch PrepareBuild(const std::vector<CCorpus> &vCorpora, const std::vector<CUnit> &vUnits, bool Libdeflate, const CSearchOptions &Options)
{
	CBuildSearch Search;
	Search.m_Libdeflate = Libdeflate;
	Search.m_vCorpora = vCorpora;
	std::vector<CCorpus> &vMine = Search.m_vCorpora;
	printf("\n==== %s build ====\n", Libdeflate ? "libdeflate" : "zlib");
	SetLimits(vMine, vUnits, Libdeflate);
	const CRule Current = CurrentRule(Libdeflate);
	const CSplit Split = SplitUnits(vMine, vUnits, Current.m_Candidates, Current.m_Skip, Current.m_Trial);
	printf("  the rule before the leave-one-out choice (the zlib build's CPU cap is against it): %s\n", RuleText(Current).c_str());
	const CEvaluation Today = Evaluate(vMine, Split, Current);
	PrintEvaluation(vMine, Today);
	for(size_t c = 0; c < vMine.size(); c++)
		vMine[c].m_Cap = !Libdeflate ? Options.m_ZlibCapTimes * Today.m_vNsPerByte[c] : (vMine[c].m_FloorNs > 0 ? Options.m_LibdeflateCap * vMine[c].m_FloorNs : 0);
	if(Libdeflate)
		printf("  CPU cap: %.1fx the floor's ns per pixel byte on every corpus whose floor is given\n", Options.m_LibdeflateCap);
	else
		printf("  CPU cap: %.2fx the earlier rule's on every corpus\n", Options.m_ZlibCapTimes);
	for(unsigned Candidates = 1; Candidates < (1u << S_COUNT); Candidates++)
	{
		if((Candidates & ~Options.m_Strategies) || __builtin_popcount(Candidates) > Options.m_MostCandidates)
			continue;
		for(int Trial : s_aStrategyTrials)
		{
			// libdeflate's trial is not had in the zlib build, nor in both.
			if((Trial == 0 && (!Libdeflate || Options.m_Joint)) || !(Options.m_Trials >> Trial & 1))
				continue;
			for(int Skip = 0; Skip < 2; Skip++)
			{
				const bool Weighted = (Candidates & (1u << S_WEIGHTED | 1u << S_WEIGHTED_HALF | 1u << S_WEIGHTED_FIVE_SIXTHS)) != 0;
				if(Skip && (!(Candidates >> S_NONE & 1) || !(Candidates >> S_SUM & 1) || !Weighted))
					continue;
				Search.m_vPlans.push_back({Candidates, Skip != 0, Trial});
			}
		}
	}
	for(const CTrialPlan &Plan : Search.m_vPlans)
		Search.m_vSplits.push_back(SplitUnits(vMine, vUnits, Plan.m_Candidates, Plan.m_Skip, Plan.m_Trial));
	Search.m_vOptions = EngineOptions(Libdeflate, Options.m_Mixed);
	return Search;
}

// The rule each build chooses on the training corpora. Apart, each build
// its own (choose); joint, one trial plan for both builds, so that both
// make the same choice for every picture: the plan whose cheapest settings
// meet both builds' limits at the least libdeflate cost.
void ChooseBuilds(std::vector<CBuildSearch> &vBuilds, const std::vector<bool> &vTraining, const CSearchOptions &Options, std::vector<CChoice> &vChoices,
	std::vector<std::vector<double>> *pLimits)
{
	vChoices.assign(vBuilds.size(), CChoice());
	std::vector<std::vector<double>> vLimits(vBuilds.size());
	for(size_t b = 0; b < vBuilds.size(); b++)
	{
		CBuildSearch &S = vBuilds[b];
		vChoices[b] = Choose(S.m_vCorpora, S.m_vPlans, S.m_vSplits, vTraining, S.m_vOptions, Options.m_Classes, nullptr, &vLimits[b]);
	}
	if(pLimits)
		*pLimits = vLimits;
	if(!Options.m_Joint)
		return;
	// The plans are the same in both builds (no libdeflate trial).
	CChoice BestLibdeflate, BestZlib;
	bool Found = false;
	for(size_t p = 0; p < vBuilds[0].m_vPlans.size(); p++)
	{
		CChoice aChoice[2];
		bool Both = true;
		for(size_t b = 0; b < 2 && Both; b++)
		{
			CBuildSearch &S = vBuilds[b];
			const std::vector<CTrialPlan> vPlan = {S.m_vPlans[p]};
			const std::vector<CSplit> vSplit = {S.m_vSplits[p]};
			aChoice[b] = Choose(S.m_vCorpora, vPlan, vSplit, vTraining, S.m_vOptions, Options.m_Classes, nullptr, nullptr, &vLimits[b]);
			Both = aChoice[b].m_Found && !aChoice[b].m_Nearest;
		}
		if(Both && (!Found || aChoice[0].m_Cost < BestLibdeflate.m_Cost || (aChoice[0].m_Cost == BestLibdeflate.m_Cost && aChoice[1].m_Cost < BestZlib.m_Cost)))
		{
			Found = true;
			BestLibdeflate = aChoice[0];
			BestZlib = aChoice[1];
		}
	}
	if(Found)
	{
		vChoices[0] = BestLibdeflate;
		vChoices[1] = BestZlib;
	}
	else
	{
		// No one plan meets both: each build's own, marked nearest.
		vChoices[0].m_Nearest = vChoices[1].m_Nearest = true;
	}
}

void SelectSettings(const std::vector<CCorpus> &vCorpora, const std::vector<CUnit> &vUnits, const CSearchOptions &Options)
{
	std::vector<CBuildSearch> vBuilds;
	for(int Build = 0; Build < 2; Build++)
		vBuilds.push_back(PrepareBuild(vCorpora, vUnits, Build == 0, Options));
	if(Options.m_Joint)
		printf("\n==== both builds, one trial plan (the same choice for every picture) ====\n");
	const size_t C = vCorpora.size();
	std::vector<bool> vAll(C, true);
	std::vector<CChoice> vAllChoices;
	std::vector<std::vector<double>> vLimits;
	ChooseBuilds(vBuilds, vAll, Options, vAllChoices, &vLimits);
	// Per fold, per build.
	std::vector<std::vector<CChoice>> vFolds(C);
	for(size_t c = 0; c < C; c++)
	{
		std::vector<bool> vTraining(C, true);
		vTraining[c] = false;
		ChooseBuilds(vBuilds, vTraining, Options, vFolds[c], nullptr);
	}
	for(size_t b = 0; b < vBuilds.size(); b++)
	{
		const CBuildSearch &S = vBuilds[b];
		const std::vector<CCorpus> &vMine = S.m_vCorpora;
		printf("\n  %s build%s\n", S.m_Libdeflate ? "libdeflate" : "zlib", Options.m_Joint ? " (joint)" : "");
		printf("  limits the rule chosen on all corpora meets (each limit less a margin of %.1f %%; a limit no rule within the caps meets that way: %.1f %% over "
		       "the least bytes they give):\n   ",
			g_Margin * 100, NEAR_REACH * 100);
		for(size_t c = 0; c < C; c++)
			printf(" %s %.4f", vMine[c].m_Name.c_str(), vLimits[b][c]);
		printf("\n");
		const CChoice &All = vAllChoices[b];
		if(!All.m_Found)
			printf("  no rule keeps within the CPU caps\n");
		else
		{
			printf("  chosen on all corpora%s: %s\n", All.m_Nearest ? " (nearest the limits: none meets them all)" : "", RuleText(All.m_Rule).c_str());
			const CSplit Split = SplitUnits(vMine, vUnits, All.m_Rule.m_Candidates, All.m_Rule.m_Skip, All.m_Rule.m_Trial);
			PrintEvaluation(vMine, Evaluate(vMine, Split, All.m_Rule));
		}
		printf("  leave-one-out: each corpus under the rule chosen without it\n");
		printf("    %-14s %9s %7s %7s %8s %-8s %s\n", "corpus", "x Pillow", "target", "limit", "ns/B", "", "rule chosen without it");
		for(size_t c = 0; c < C; c++)
		{
			const CChoice &Without = vFolds[c][b];
			if(!Without.m_Found)
			{
				printf("    %-14s %9s %7.2f %7.2f %8s %-8s no rule keeps within the others' CPU caps\n", vMine[c].m_Name.c_str(), "-", vMine[c].m_Target, vMine[c].m_Limit,
					"-", "");
				continue;
			}
			const CSplit Split = SplitUnits(vMine, vUnits, Without.m_Rule.m_Candidates, Without.m_Rule.m_Skip, Without.m_Rule.m_Trial);
			const CEvaluation Eval = Evaluate(vMine, Split, Without.m_Rule);
			const double Ratio = Eval.m_vRatio[c];
			printf("    %-14s %9.4f %7.2f %7.2f %8.2f %-8s %s%s\n", vMine[c].m_Name.c_str(), Ratio, vMine[c].m_Target, vMine[c].m_Limit, Eval.m_vNsPerByte[c],
				Ratio <= vMine[c].m_Target ? "met" : (Ratio <= vMine[c].m_Limit ? "limit" : "NOT MET"), RuleText(Without.m_Rule).c_str(),
				Without.m_Nearest ? " (nearest)" : "");
		}
		if(Options.m_Frontier)
		{
			std::vector<CChoice> vFrontier;
			Choose(vMine, S.m_vPlans, S.m_vSplits, vAll, S.m_vOptions, Options.m_Classes, &vFrontier);
			std::sort(vFrontier.begin(), vFrontier.end(), [](const CChoice &x, const CChoice &y) { return x.m_Cost < y.m_Cost; });
			printf("  rules within the CPU caps that no other is both cheaper and nearer its limits than (cost: the sum of the corpora's ns/B):\n");
			for(const CChoice &Point : vFrontier)
			{
				const CSplit Split = SplitUnits(vMine, vUnits, Point.m_Rule.m_Candidates, Point.m_Rule.m_Skip, Point.m_Rule.m_Trial);
				const CEvaluation Eval = Evaluate(vMine, Split, Point.m_Rule);
				printf("    cost %7.1f, worst %.4fx its limit:", Point.m_Cost, Point.m_Worst);
				for(size_t c = 0; c < C; c++)
					printf(" %.3f", Eval.m_vRatio[c]);
				printf("  %s\n", RuleText(Point.m_Rule).c_str());
			}
		}
		fflush(stdout);
	}
}

// A rule written as words: "trial=zd1 weighted=ld6 none=ld6 sum=ld6 skip";
// a strategy named takes part in the trial at that setting, and
// "untried=SETTING" sets the weighted choice's setting for untried units
// when it takes no part. False on a word it does not know.
bool ParseRule(const std::string &Text, CRule &Rule)
{
	Rule = CRule();
	auto setting = [](const std::string &Name, bool Trials) {
		for(int e = 0; e < (Trials ? T_COUNT : E_ALL); e++)
			if((Trials ? TrialName(e) : SettingName(e)) == Name)
				return e;
		return -1;
	};
	std::istringstream Words(Text);
	for(std::string Word; Words >> Word;)
	{
		if(Word == "skip")
		{
			Rule.m_Skip = true;
			continue;
		}
		const size_t Equals = Word.find('=');
		if(Equals == std::string::npos)
			return false;
		const std::string Key = Word.substr(0, Equals), Value = Word.substr(Equals + 1);
		if(Key == "trial")
		{
			Rule.m_Trial = setting(Value, true);
			if(Rule.m_Trial < 0)
				return false;
			continue;
		}
		const int Engine = setting(Value, false);
		if(Engine < 0)
			return false;
		if(Key == "untried")
		{
			Rule.m_aEngine[S_WEIGHTED] = Engine;
			continue;
		}
		int Strategy = -1;
		for(int s = 0; s < S_COUNT; s++)
			if(Key == s_apStrategyNames[s])
				Strategy = s;
		if(Strategy < 0)
			return false;
		Rule.m_Candidates |= 1u << Strategy;
		Rule.m_aEngine[Strategy] = Engine;
	}
	return Rule.m_Candidates != 0;
}

std::vector<std::string> MapsIn(const std::string &Folder)
{
	std::vector<std::string> vMaps;
	if(DIR *pDir = opendir(Folder.c_str()))
	{
		while(dirent *pEntry = readdir(pDir))
		{
			const std::string Name = pEntry->d_name;
			if(Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".map") == 0)
				vMaps.push_back(Folder + "/" + Name);
		}
		closedir(pDir);
	}
	std::sort(vMaps.begin(), vMaps.end());
	return vMaps;
}

long long PillowBytes(const std::string &Path)
{
	std::ifstream File(Path);
	std::string Line, Last;
	while(std::getline(File, Line))
		if(!Line.empty())
			Last = Line;
	const size_t At = Last.find("out_bytes=");
	return At == std::string::npos ? 0 : atoll(Last.c_str() + At + 10);
}

} // namespace

int main(int argc, char **argv)
{
	int Threads = 12;
	std::string Table = "choose_settings.tsv", From;
	CSearchOptions Options;
	std::vector<std::string> vRules;
	std::map<std::string, double> vFloorSeconds;
	std::vector<CCorpus> vCorpora;
	for(int i = 1; i < argc; i++)
	{
		const std::string Arg = argv[i];
		if(Arg == "--threads" && i + 1 < argc)
			Threads = std::max(1, atoi(argv[++i]));
		else if(Arg == "--table" && i + 1 < argc)
			Table = argv[++i];
		else if(Arg == "--from" && i + 1 < argc)
			From = argv[++i];
		else if(Arg == "--strategies" && i + 1 < argc)
		{
			// Names, comma-separated: only these take part in the trial.
			Options.m_Strategies = 0;
			std::istringstream Names(argv[++i]);
			for(std::string Name; std::getline(Names, Name, ',');)
				for(int s = 0; s < S_COUNT; s++)
					if(Name == s_apStrategyNames[s])
						Options.m_Strategies |= 1u << s;
		}
		else if(Arg == "--cap" && i + 1 < argc)
			Options.m_LibdeflateCap = atof(argv[++i]);
		else if(Arg == "--zlib-cap" && i + 1 < argc)
			Options.m_ZlibCapTimes = atof(argv[++i]);
		else if(Arg == "--floor" && i + 1 < argc)
		{
			// NAME=SECONDS: the floor's wall time on that corpus.
			const std::string Value = argv[++i];
			vFloorSeconds[Value.substr(0, Value.find('='))] = atof(Value.c_str() + Value.find('=') + 1);
		}
		else if(Arg == "--eval" && i + 1 < argc)
			vRules.push_back(argv[++i]);
		else if(Arg == "--trials" && i + 1 < argc)
		{
			// Trial engines, comma-separated (ld1, zf1, zd1): only these are tried.
			Options.m_Trials = 0;
			std::istringstream Names(argv[++i]);
			for(std::string Name; std::getline(Names, Name, ',');)
				for(int t = 0; t < T_COUNT; t++)
					if(Name == TrialName(t))
						Options.m_Trials |= 1u << t;
		}
		else if(Arg == "--classes" && i + 1 < argc)
			Options.m_Classes = atoi(argv[++i]);
		else if(Arg == "--frontier")
			Options.m_Frontier = true;
		else if(Arg == "--apart")
			Options.m_Joint = false;
		else if(Arg == "--margin" && i + 1 < argc)
			g_Margin = atof(argv[++i]);
		else if(Arg == "--mixed")
			Options.m_Mixed = true;
		else if(Arg == "--most" && i + 1 < argc)
			Options.m_MostCandidates = std::max(1, atoi(argv[++i]));
		else if(Arg.find('=') != std::string::npos && Arg[0] != '-')
		{
			CCorpus Corpus;
			Corpus.m_Name = Arg.substr(0, Arg.find('='));
			Corpus.m_Folder = Arg.substr(Arg.find('=') + 1);
			Corpus.m_Synthetic = Corpus.m_Name.compare(0, 4, "art-") != 0;
			Corpus.m_Target = Corpus.m_Limit = Corpus.m_Synthetic ? 1.01 : 0.97;
			Corpus.m_PillowBytes = PillowBytes(Corpus.m_Folder + "/pillow.log");
			if(Corpus.m_PillowBytes <= 0)
			{
				fprintf(stderr, "%s: no Pillow bytes in %s/pillow.log\n", Corpus.m_Name.c_str(), Corpus.m_Folder.c_str());
				return 1;
			}
			vCorpora.push_back(Corpus);
		}
		else
		{
			fprintf(stderr, "usage: %s [--threads N] [--table PATH] [--strategies A,B,...] [--most K] NAME=FOLDER...\n"
					"       %s --from PATH [--strategies A,B,...] [--most K]\n",
				argv[0], argv[0]);
			return 2;
		}
	}

	std::vector<CUnit> vUnits;
	if(!From.empty())
	{
		vCorpora.clear();
		if(!ReadTable(From, vCorpora, vUnits))
		{
			fprintf(stderr, "bench_choose_settings: cannot read %s\n", From.c_str());
			return 1;
		}
	}
	else
	{
		if(vCorpora.empty())
		{
			fprintf(stderr, "bench_choose_settings: no corpus given\n");
			return 2;
		}
		std::vector<CJob> vJobs;
		for(size_t c = 0; c < vCorpora.size(); c++)
		{
			for(const std::string &Path : MapsIn(vCorpora[c].m_Folder + "/maps"))
			{
				CBenchMap Map;
				if(!Map.Open(Path))
				{
					fprintf(stderr, "%s: %s\n", Path.c_str(), Map.m_Error.c_str());
					return 1;
				}
				for(const CBenchImage &Image : Map.m_vImages)
				{
					if(Image.m_External)
						continue;
					vJobs.push_back({int(c), vCorpora[c].m_Pictures++, Path, Image.m_PixelIndex, Image.m_Width, Image.m_Height});
					vCorpora[c].m_PixelBytes += 4ll * Image.m_Width * Image.m_Height;
				}
			}
		}
		// The check of the plain chooser against the tool's, on the first
		// picture of each corpus.
		for(size_t c = 0; c < vCorpora.size(); c++)
		{
			for(const CJob &Job : vJobs)
			{
				if(Job.m_Corpus != int(c))
					continue;
				CBenchMap Map;
				std::vector<uint8_t> vPixels;
				if(!Map.Open(Job.m_Map) || !Map.LoadBlock(Job.m_Block, vPixels) || !PlainChoosersAgree(vPixels, size_t(Job.m_Width) * 4, Job.m_Height))
				{
					fprintf(stderr, "bench_choose_settings: the plain chooser does not give the tool's rows on %s\n", Job.m_Map.c_str());
					return 1;
				}
				break;
			}
		}
		// The largest pictures first, so that none is left to run alone at the end.
		std::vector<size_t> vOrder(vJobs.size());
		for(size_t i = 0; i < vOrder.size(); i++)
			vOrder[i] = i;
		std::stable_sort(vOrder.begin(), vOrder.end(), [&](size_t a, size_t b) {
			return uint64_t(vJobs[a].m_Width) * vJobs[a].m_Height > uint64_t(vJobs[b].m_Width) * vJobs[b].m_Height;
		});
		std::atomic<size_t> Next(0);
		std::atomic<bool> Failed(false);
		std::mutex Lock;
		const double Start = bench_now_seconds();
		std::vector<std::thread> vThreads;
		for(int t = 0; t < Threads; t++)
		{
			vThreads.emplace_back([&]() {
				CPackers Packers;
				std::vector<CUnit> vMine;
				for(size_t i; (i = Next++) < vOrder.size() && !Failed;)
				{
					std::string Error;
					if(!MeasurePicture(vJobs[vOrder[i]], Packers, vMine, Error))
					{
						fprintf(stderr, "bench_choose_settings: %s\n", Error.c_str());
						Failed = true;
					}
					if(i % 200 == 0)
					{
						fprintf(stderr, "  %zu of %zu pictures, %.0f s\n", i, vOrder.size(), bench_now_seconds() - Start);
					}
				}
				std::lock_guard<std::mutex> Guard(Lock);
				vUnits.insert(vUnits.end(), vMine.begin(), vMine.end());
			});
		}
		for(std::thread &Thread : vThreads)
			Thread.join();
		if(Failed)
			return 1;
		std::sort(vUnits.begin(), vUnits.end(), [](const CUnit &a, const CUnit &b) {
			return a.m_Corpus != b.m_Corpus ? a.m_Corpus < b.m_Corpus : (a.m_Picture != b.m_Picture ? a.m_Picture < b.m_Picture : a.m_Band < b.m_Band);
		});
		if(!WriteTable(Table, vCorpora, vUnits))
		{
			fprintf(stderr, "bench_choose_settings: cannot write %s\n", Table.c_str());
			return 1;
		}
		printf("measured %zu pictures (%zu units) in %.0f s with %d threads; the table is in %s\n", vJobs.size(), vUnits.size(), bench_now_seconds() - Start, Threads,
			Table.c_str());
	}
	for(CCorpus &Corpus : vCorpora)
		if(vFloorSeconds.count(Corpus.m_Name) && Corpus.m_PixelBytes > 0)
			Corpus.m_FloorNs = vFloorSeconds[Corpus.m_Name] * 1e9 / double(Corpus.m_PixelBytes);
	if(!vRules.empty())
	{
		// Only the rules given, on every corpus.
		for(const std::string &Text : vRules)
		{
			CRule Rule;
			if(!ParseRule(Text, Rule))
			{
				fprintf(stderr, "bench_choose_settings: cannot read the rule \"%s\"\n", Text.c_str());
				return 2;
			}
			const CSplit Split = SplitUnits(vCorpora, vUnits, Rule.m_Candidates, Rule.m_Skip, Rule.m_Trial);
			printf("%s\n", RuleText(Rule).c_str());
			PrintEvaluation(vCorpora, Evaluate(vCorpora, Split, Rule));
		}
		return 0;
	}
	SelectSettings(vCorpora, vUnits, Options);
	return 0;
}
