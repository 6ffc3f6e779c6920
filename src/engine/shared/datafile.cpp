// Reader of the data file container.
//
// File layout (all words 32-bit little-endian): a 36-byte header; the item type
// table (12 bytes per type); the item offset table; the block offset table; in
// version 4 the unpacked size table; the item area; the data area. Everything
// up to the data area is read at Open into one allocation together with the
// state record and the loaded-block slots; blocks are read on first use.
//
// Open rejects only what makes the container unreadable as a whole. Every
// table entry is checked where it is used, so one damaged item or block is
// served as an index out of range while the rest stays readable. No access
// reads outside the loaded tables, the item area, the data area or the file.
#include "datafile.h"

#include <base/deflate.h>
#include <base/system.h>

#include <zlib.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

// Words are copied from the file as they are: the host must be little-endian,
// as the container is.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the container reader needs a little-endian host");
#endif

namespace
{

enum
{
	HEADER_SIZE = 36,
	HEADER_WORDS = 9,
	TYPE_ENTRY_SIZE = 12,
	WORD_SIZE = 4,
	ITEM_HEADER_SIZE = 8, // item key and the word after it
	CRC_CHUNK_SIZE = 0x10000,
};

// Header word indexes.
enum
{
	HDR_VERSION = 1,
	HDR_TYPE_COUNT = 4,
	HDR_ITEM_COUNT = 5,
	HDR_BLOCK_COUNT = 6,
	HDR_ITEM_AREA_SIZE = 7,
	HDR_DATA_AREA_SIZE = 8,
};

// The header fields that count or measure something, from HDR_TYPE_COUNT on.
const char *const HEADER_FIELD_NAMES[] = {"type count", "item count", "block count", "item area size", "data area size"};

// The sections between the header and the data area, in file order.
enum
{
	SECTION_TYPES,
	SECTION_ITEM_OFFSETS,
	SECTION_BLOCK_OFFSETS,
	SECTION_UNPACKED_SIZES, // version 4 only; empty in version 3
	SECTION_ITEM_AREA,
	NUM_SECTIONS,
};
const char *const SECTION_NAMES[NUM_SECTIONS] = {"item type table", "item offset table", "block offset table", "unpacked size table", "item area"};

// Deflate never expands data by more than 1032:1; a recorded unpacked size
// beyond that (plus a little for the smallest streams) cannot be true and is
// refused before anything is allocated for it.
constexpr int64_t MAX_INFLATE_RATIO = 1032;
constexpr int64_t INFLATE_SLACK = 64;

// Table words may sit at any address (item offsets are arbitrary), so every
// word is copied out rather than read through a typed pointer.
int32_t ReadWord(const unsigned char *pData)
{
	int32_t Value;
	memcpy(&Value, pData, sizeof(Value));
	return Value;
}

// Entry `Index` of a table of words; the index is one the table holds.
int32_t TableWord(const unsigned char *pTable, int Index)
{
	return ReadWord(pTable + WORD_SIZE * size_t(Index));
}

// Inflates a zlib stream into exactly `UnpackedSize` bytes: PACK_INFLATED,
// or whether the stream is damaged (or yields another length) or the inflate
// state could not be had.
pack_inflate_result DataFileInflate(void *pDest, int UnpackedSize, const void *pSource, int StoredSize)
{
	return pack_zlib_inflate(nullptr, pSource, StoredSize, pDest, UnpackedSize);
}

// Every reason the reader gives, each worded once in REASONS below. The
// comment names what the text is given, in order.
enum
{
	REASON_NOT_FOUND, // the base layer's text for the file
	REASON_NOT_FILE, // the base layer's text for the file
	REASON_NAME_CASE, // the base layer's text for the file
	REASON_UNREADABLE, // the base layer's text for the file
	REASON_NO_RESOURCES, // the base layer's text for the file
	REASON_NOT_A_MAP,
	REASON_VERSION, // the version
	REASON_NEGATIVE_FIELD, // the header field's name
	REASON_SECTION_PAST_END, // the section's name
	REASON_TABLES_TOO_LARGE,
	REASON_TABLES_SHORT, // bytes read, bytes needed
	REASON_MEMORY, // bytes needed
	REASON_NOT_OPEN,
	REASON_BLOCK_MISSING,
	REASON_UNPACKED_SIZE_IMPOSSIBLE, // the unpacked size, the stored size
	REASON_NOT_INFLATING,
	REASON_CUT_SHORT, // bytes needed, bytes the file holds
	NUM_REASONS,
};

// Each reason's code and text, in the order of REASON_*. Numbers reach the
// text as long long (%lld), names and the base layer's texts as strings (%s).
struct CReasonText
{
	int m_Reason; // REASON_*, its index here
	EDataFileError m_Code;
	const char *m_pFormat;
};
constexpr CReasonText REASONS[] = {
	{REASON_NOT_FOUND, DATAFILE_ERROR_NOT_FOUND, "%s"},
	{REASON_NOT_FILE, DATAFILE_ERROR_NOT_FILE, "%s"},
	{REASON_NAME_CASE, DATAFILE_ERROR_NAME_CASE, "%s"},
	{REASON_UNREADABLE, DATAFILE_ERROR_UNREADABLE, "%s"},
	{REASON_NO_RESOURCES, DATAFILE_ERROR_NO_RESOURCES, "%s"},
	{REASON_NOT_A_MAP, DATAFILE_ERROR_NOT_CONTAINER, "not a map file"},
	{REASON_VERSION, DATAFILE_ERROR_VERSION, "version %lld is not supported"},
	{REASON_NEGATIVE_FIELD, DATAFILE_ERROR_DAMAGED_TABLES, "damaged tables (negative %s)"},
	{REASON_SECTION_PAST_END, DATAFILE_ERROR_DAMAGED_TABLES, "damaged tables (the %s runs past the end of the file)"},
	{REASON_TABLES_TOO_LARGE, DATAFILE_ERROR_DAMAGED_TABLES, "damaged tables (larger than a container can be)"},
	{REASON_TABLES_SHORT, DATAFILE_ERROR_DAMAGED_TABLES, "damaged tables (the file holds %lld of their %lld bytes)"},
	{REASON_MEMORY, DATAFILE_ERROR_MEMORY, "too large for the memory available (needs %lld bytes)"},
	{REASON_NOT_OPEN, DATAFILE_ERROR_NOT_OPEN, "no container is open"},
	{REASON_BLOCK_MISSING, DATAFILE_ERROR_BLOCK_MISSING, "missing"},
	{REASON_UNPACKED_SIZE_IMPOSSIBLE, DATAFILE_ERROR_BLOCK_DAMAGED, "damaged (unpacked size %lld cannot come from %lld stored bytes)"},
	{REASON_NOT_INFLATING, DATAFILE_ERROR_BLOCK_DAMAGED, "damaged (does not inflate to its size)"},
	{REASON_CUT_SHORT, DATAFILE_ERROR_BLOCK_CUT_SHORT, "cut short (needs %lld bytes, holds %lld)"},
};

constexpr bool ReasonsInOrder()
{
	for(int i = 0; i < NUM_REASONS; i++)
	{
		if(REASONS[i].m_Reason != i)
			return false;
	}
	return true;
}
static_assert(sizeof(REASONS) / sizeof(REASONS[0]) == NUM_REASONS && ReasonsInOrder(), "REASONS holds every reason, in order");

// What a reason's text is given: every integer widened to long long, every
// text as it is, so that each matches its conversion in REASONS.
template<typename T>
typename std::enable_if<std::is_integral<T>::value, long long>::type ReasonArg(T Value)
{
	return static_cast<long long>(Value);
}

inline const char *ReasonArg(const char *pText)
{
	return pText;
}

// A reason under construction: its code and its text.
struct CReason
{
	EDataFileError m_Code = DATAFILE_ERROR_NONE;
	char m_aText[DATAFILE_ERROR_TEXT_SIZE] = "";

	// Records reason `Reason` (REASON_*) with what its text is given; always
	// false, so a failing step can return it.
	template<typename... TArgs>
	bool Set(int Reason, TArgs... Args)
	{
		Format(Reason, ReasonArg(Args)...);
		return false;
	}

private:
	void Format(int Reason, ...)
	{
		m_Code = REASONS[Reason].m_Code;
		va_list Args;
		va_start(Args, Reason);
		vsnprintf(m_aText, sizeof(m_aText), REASONS[Reason].m_pFormat, Args);
		va_end(Args);
	}
};

// Where one block lies and what loading it gives.
struct CBlockPlace
{
	int m_FilePos = 0;
	int m_StoredSize = 0;
	int m_LoadedSize = 0; // the unpacked size in version 4, the stored size in version 3
};

// The file positions the header's counts and sizes lead to.
struct CContainerLayout
{
	int64_t m_aSectionEnd[NUM_SECTIONS]; // file offset just past each section
	int64_t m_TableSize; // every section, the item area included
	int64_t m_DataAreaPos; // file offset of the data area: just past the last section
	int64_t m_SlotsSize; // the loaded-block slots
	int64_t m_AllocationSize; // state record, slots and sections
};

} // namespace

// An open container: this record, its block slots and its table bytes are
// one allocation, in that order.
struct CDataFileState
{
	io_handle m_Handle; // the container file, open until Close; blocks are read from it
	unsigned m_FileCrc; // CRC-32 of every byte of the file, taken at Open
	const unsigned char *m_pTypeTable; // item type entries of 12 bytes (the start of m_pTableBytes)
	const unsigned char *m_pItemOffsetTable; // one word per item: its offset in the item area
	const unsigned char *m_pBlockOffsetTable; // one word per block: its offset in the data area
	const unsigned char *m_pUnpackedSizeTable; // one word per block: its inflated length; version 4 only
	unsigned char *m_pItemArea; // the item records, served in place
	int32_t m_aHeaderCopy[HEADER_WORDS]; // the header's words as read; the counts and sizes come from here
	int m_DataAreaPos; // file offset of the data area
	void **m_ppLoadedBlocks; // one slot per block: its loaded buffer, or null
	unsigned char *m_pTableBytes; // the file's bytes from the end of the header to the data area
	int64_t m_FileSize; // bytes counted by the checksum pass

	int Version() const { return m_aHeaderCopy[HDR_VERSION]; }
	int TypeCount() const { return m_aHeaderCopy[HDR_TYPE_COUNT]; }
	int ItemCount() const { return m_aHeaderCopy[HDR_ITEM_COUNT]; }
	int BlockCount() const { return m_aHeaderCopy[HDR_BLOCK_COUNT]; }
	int ItemAreaSize() const { return m_aHeaderCopy[HDR_ITEM_AREA_SIZE]; }
	int DataAreaSize() const { return m_aHeaderCopy[HDR_DATA_AREA_SIZE]; }

	// Where item `Index` lies in the item area, its header included. False when
	// the index is out of range, or the item does not lie in the item area with
	// room for its header: then nothing of it can be trusted.
	bool ItemExtent(int Index, int *pOffset, int *pSize) const
	{
		if(Index < 0 || Index >= ItemCount())
			return false;
		int64_t Start = TableWord(m_pItemOffsetTable, Index);
		int64_t End = Index == ItemCount() - 1 ? ItemAreaSize() : TableWord(m_pItemOffsetTable, Index + 1);
		if(Start < 0 || End > ItemAreaSize() || End - Start < ITEM_HEADER_SIZE)
			return false;
		*pOffset = int(Start);
		*pSize = int(End - Start);
		return true;
	}

	// Where block `Index` lies in the file and how many stored bytes it has.
	// False, with the reason, when the index is out of range or its offsets
	// leave the data area or decrease (missing), or the file ends inside it
	// (cut short).
	bool BlockExtent(int Index, CBlockPlace *pPlace, CReason *pWhy) const
	{
		if(Index < 0 || Index >= BlockCount())
			return pWhy->Set(REASON_BLOCK_MISSING);
		int64_t Start = TableWord(m_pBlockOffsetTable, Index);
		int64_t End = Index == BlockCount() - 1 ? DataAreaSize() : TableWord(m_pBlockOffsetTable, Index + 1);
		if(Start < 0 || End < Start || End > DataAreaSize())
			return pWhy->Set(REASON_BLOCK_MISSING);
		int64_t FileStart, FileEnd;
		if(!mem_size_add(m_DataAreaPos, Start, &FileStart) || !mem_size_add(m_DataAreaPos, End, &FileEnd) || FileEnd > INT_MAX)
			return pWhy->Set(REASON_BLOCK_MISSING);
		pPlace->m_FilePos = int(FileStart);
		pPlace->m_StoredSize = int(End - Start);
		if(FileEnd > m_FileSize)
			return pWhy->Set(REASON_CUT_SHORT, pPlace->m_StoredSize, m_FileSize > FileStart ? m_FileSize - FileStart : 0);
		return true;
	}

	// BlockExtent, and the length GetData hands out. False, with the reason,
	// also when the recorded unpacked size is below 0 or beyond what the
	// stream could inflate to.
	bool LocateBlock(int Index, CBlockPlace *pPlace, CReason *pWhy) const
	{
		if(!BlockExtent(Index, pPlace, pWhy))
			return false;
		if(Version() != 4)
		{
			pPlace->m_LoadedSize = pPlace->m_StoredSize;
			return true;
		}
		int32_t UnpackedSize = TableWord(m_pUnpackedSizeTable, Index);
		int64_t Limit;
		if(!mem_size_mul(MAX_INFLATE_RATIO, pPlace->m_StoredSize, &Limit) || !mem_size_add(Limit, INFLATE_SLACK, &Limit) ||
			UnpackedSize < 0 || UnpackedSize > Limit)
			return pWhy->Set(REASON_UNPACKED_SIZE_IMPOSSIBLE, UnpackedSize, pPlace->m_StoredSize);
		pPlace->m_LoadedSize = UnpackedSize;
		return true;
	}
};

namespace
{

// One Open in progress. What it holds goes back through its destructor, the
// one cleanup path, unless the finished state is taken from it.
struct COpening
{
	io_handle m_File = nullptr; // the file being opened, closed again unless taken
	unsigned char *m_pAllocation = nullptr; // the state allocation, freed again unless taken
	unsigned m_Crc = 0; // CRC-32 of the whole file
	int64_t m_FileSize = 0; // bytes the checksum pass counted
	int32_t m_aHeader[HEADER_WORDS] = {}; // the header's words as read
	CContainerLayout m_Layout = {}; // where the header's counts put each section
	CReason m_Why; // why the Open failed, once it has

	COpening() = default;
	COpening(const COpening &) = delete;
	COpening &operator=(const COpening &) = delete;
	~COpening()
	{
		if(m_pAllocation)
			mem_free(m_pAllocation);
		if(m_File)
			io_close(m_File);
	}

	int Version() const { return m_aHeader[HDR_VERSION]; }

	CDataFileState *TakeState()
	{
		CDataFileState *pState = reinterpret_cast<CDataFileState *>(m_pAllocation);
		m_pAllocation = nullptr;
		m_File = nullptr;
		return pState;
	}
};

bool OpenFile(const char *pPath, COpening *pOpening)
{
	io_error IoWhy;
	pOpening->m_File = io_open_checked(pPath, IO_MODE_READ, &IoWhy);
	if(pOpening->m_File)
		return true;
	char aText[DATAFILE_ERROR_TEXT_SIZE];
	io_error_text(&IoWhy, aText, sizeof(aText));
	int Reason = REASON_UNREADABLE;
	switch(IoWhy.code)
	{
	case IO_ERROR_NOT_FOUND: Reason = REASON_NOT_FOUND; break;
	case IO_ERROR_NOT_FILE: Reason = REASON_NOT_FILE; break;
	case IO_ERROR_NAME_CASE: Reason = REASON_NAME_CASE; break;
	case IO_ERROR_NO_RESOURCES: Reason = REASON_NO_RESOURCES; break;
	default: break;
	}
	return pOpening->m_Why.Set(Reason, aText);
}

// The CRC-32 of every byte of the file, taken before any check. It also
// counts the file's bytes, against which the tables are measured.
void ChecksumFile(COpening *pOpening)
{
	uLong Crc = crc32(0L, Z_NULL, 0);
	int64_t FileSize = 0;
	unsigned char aBuffer[CRC_CHUNK_SIZE];
	while(true)
	{
		int Bytes = io_read(pOpening->m_File, aBuffer, sizeof(aBuffer));
		if(Bytes <= 0)
			break;
		Crc = crc32(Crc, aBuffer, uInt(Bytes));
		FileSize += Bytes;
	}
	pOpening->m_Crc = unsigned(Crc);
	pOpening->m_FileSize = FileSize;
}

// Reads the header and checks its signature, its version and that no count
// or size is negative.
bool CheckHeader(COpening *pOpening)
{
	io_seek(pOpening->m_File, 0, IO_SEEK_START);
	unsigned char aBytes[HEADER_SIZE];
	if(io_read(pOpening->m_File, aBytes, HEADER_SIZE) != HEADER_SIZE)
		return pOpening->m_Why.Set(REASON_NOT_A_MAP);
	// The signature's bytes are compared one by one; either spelling is read
	// the same way, without swapping.
	bool SignatureOk = (aBytes[0] == 'A' && aBytes[1] == 'T' && aBytes[2] == 'A' && aBytes[3] == 'D') ||
		(aBytes[0] == 'D' && aBytes[1] == 'A' && aBytes[2] == 'T' && aBytes[3] == 'A');
	if(!SignatureOk)
		return pOpening->m_Why.Set(REASON_NOT_A_MAP);
	for(int i = 0; i < HEADER_WORDS; i++)
		pOpening->m_aHeader[i] = ReadWord(aBytes + WORD_SIZE * i);
	int Version = pOpening->Version();
	if(Version != 3 && Version != 4)
		return pOpening->m_Why.Set(REASON_VERSION, Version);
	for(int i = HDR_TYPE_COUNT; i <= HDR_DATA_AREA_SIZE; i++)
	{
		if(pOpening->m_aHeader[i] < 0)
			return pOpening->m_Why.Set(REASON_NEGATIVE_FIELD, HEADER_FIELD_NAMES[i - HDR_TYPE_COUNT]);
	}
	return true;
}

// The size arithmetic: where each section ends, where the data area starts
// and how large the one allocation is. Tables that the file cannot hold are
// refused here, before anything is allocated for them.
bool ComputeLayout(COpening *pOpening)
{
	const int32_t *pHeader = pOpening->m_aHeader;
	CContainerLayout &Layout = pOpening->m_Layout;
	// Each section is a number of entries of one size; the item area counts bytes.
	const int64_t aEntries[NUM_SECTIONS] = {pHeader[HDR_TYPE_COUNT], pHeader[HDR_ITEM_COUNT], pHeader[HDR_BLOCK_COUNT],
		pOpening->Version() == 4 ? pHeader[HDR_BLOCK_COUNT] : 0, pHeader[HDR_ITEM_AREA_SIZE]};
	const int64_t aEntrySize[NUM_SECTIONS] = {TYPE_ENTRY_SIZE, WORD_SIZE, WORD_SIZE, WORD_SIZE, 1};
	int64_t Position = HEADER_SIZE;
	for(int i = 0; i < NUM_SECTIONS; i++)
	{
		int64_t Size;
		if(!mem_size_mul(aEntries[i], aEntrySize[i], &Size) || !mem_size_add(Position, Size, &Position) || Position > pOpening->m_FileSize)
			return pOpening->m_Why.Set(REASON_SECTION_PAST_END, SECTION_NAMES[i]);
		Layout.m_aSectionEnd[i] = Position;
	}
	Layout.m_DataAreaPos = Position;
	Layout.m_TableSize = Position - HEADER_SIZE;
	bool SizesOk = mem_size_mul(pHeader[HDR_BLOCK_COUNT], int64_t(sizeof(void *)), &Layout.m_SlotsSize) &&
		mem_size_add(int64_t(sizeof(CDataFileState)), Layout.m_SlotsSize, &Layout.m_AllocationSize) &&
		mem_size_add(Layout.m_AllocationSize, Layout.m_TableSize, &Layout.m_AllocationSize);
	if(!SizesOk || Layout.m_DataAreaPos > INT_MAX || Layout.m_AllocationSize > INT_MAX)
		return pOpening->m_Why.Set(REASON_TABLES_TOO_LARGE);
	return true;
}

// The one allocation (the record, the block slots, then the tables and item
// area), the record filled in, and the tables read into it.
bool ReadTables(COpening *pOpening)
{
	const CContainerLayout &Layout = pOpening->m_Layout;
	pOpening->m_pAllocation = static_cast<unsigned char *>(mem_alloc_debug(__FILE__, __LINE__, int(Layout.m_AllocationSize)));
	if(!pOpening->m_pAllocation)
		return pOpening->m_Why.Set(REASON_MEMORY, Layout.m_AllocationSize);
	CDataFileState *pState = reinterpret_cast<CDataFileState *>(pOpening->m_pAllocation);
	pState->m_Handle = pOpening->m_File;
	pState->m_FileCrc = pOpening->m_Crc;
	memcpy(pState->m_aHeaderCopy, pOpening->m_aHeader, sizeof(pState->m_aHeaderCopy));
	pState->m_DataAreaPos = int(Layout.m_DataAreaPos);
	pState->m_ppLoadedBlocks = reinterpret_cast<void **>(pOpening->m_pAllocation + sizeof(CDataFileState));
	pState->m_pTableBytes = pOpening->m_pAllocation + sizeof(CDataFileState) + Layout.m_SlotsSize;
	pState->m_FileSize = pOpening->m_FileSize;
	mem_zero(pState->m_ppLoadedBlocks, int(Layout.m_SlotsSize));

	// The position is just past the header.
	int TableSize = int(Layout.m_TableSize);
	int Got = io_read(pOpening->m_File, pState->m_pTableBytes, TableSize);
	if(Got != TableSize)
		return pOpening->m_Why.Set(REASON_TABLES_SHORT, Got, TableSize);
	return true;
}

// The pointer fix-ups: each table laid over the table bytes.
void LayTables(CDataFileState *pState, const CContainerLayout &Layout)
{
	// Each section starts where the one before it ends; the table bytes start
	// at file offset HEADER_SIZE.
	auto SectionStart = [&](int Section) { return pState->m_pTableBytes + (Layout.m_aSectionEnd[Section - 1] - HEADER_SIZE); };
	pState->m_pTypeTable = pState->m_pTableBytes;
	pState->m_pItemOffsetTable = SectionStart(SECTION_ITEM_OFFSETS);
	pState->m_pBlockOffsetTable = SectionStart(SECTION_BLOCK_OFFSETS);
	pState->m_pUnpackedSizeTable = SectionStart(SECTION_UNPACKED_SIZES);
	pState->m_pItemArea = SectionStart(SECTION_ITEM_AREA);
}

} // namespace

CDataFileReader::CDataFileReader() :
	m_pState(nullptr), m_ErrorCode(DATAFILE_ERROR_NONE)
{
	m_aErrorText[0] = '\0';
}

CDataFileReader::~CDataFileReader()
{
	Close();
}

void CDataFileReader::SetReason(EDataFileError Code, const char *pText)
{
	m_ErrorCode = Code;
	snprintf(m_aErrorText, sizeof(m_aErrorText), "%s", pText);
}

EDataFileError CDataFileReader::Error() const
{
	return m_ErrorCode;
}

const char *CDataFileReader::ErrorText() const
{
	return m_aErrorText;
}

bool CDataFileReader::Open(const char *pFilename, int StorageType)
{
	(void)StorageType;
	COpening Opening;
	bool Read = OpenFile(pFilename, &Opening);
	if(Read)
	{
		ChecksumFile(&Opening);
		Read = CheckHeader(&Opening) && ComputeLayout(&Opening) && ReadTables(&Opening);
	}
	if(!Read)
	{
		// What this call took goes back with `Opening`; the reader is as it was.
		SetReason(Opening.m_Why.m_Code, Opening.m_Why.m_aText);
		return false;
	}

	// The new container is read in full: only now is the old one let go.
	Close();
	m_pState = Opening.TakeState();
	LayTables(m_pState, Opening.m_Layout);
	SetReason(DATAFILE_ERROR_NONE, "");
	return true;
}

bool CDataFileReader::Close()
{
	if(!m_pState)
		return true;
	for(int i = 0; i < m_pState->BlockCount(); i++)
		mem_free(m_pState->m_ppLoadedBlocks[i]);
	io_close(m_pState->m_Handle);
	mem_free(m_pState);
	m_pState = nullptr;
	return true;
}

unsigned CDataFileReader::Crc() const
{
	return m_pState ? m_pState->m_FileCrc : 0xFFFFFFFFu;
}

int CDataFileReader::NumItems() const
{
	return m_pState ? m_pState->ItemCount() : 0;
}

void CDataFileReader::GetType(int Type, int *pStart, int *pNum) const
{
	*pStart = 0;
	*pNum = 0;
	if(!m_pState)
		return;
	for(int i = 0; i < m_pState->TypeCount(); i++)
	{
		const unsigned char *pEntry = m_pState->m_pTypeTable + TYPE_ENTRY_SIZE * int64_t(i);
		if(ReadWord(pEntry) != Type)
			continue;
		// The first entry of the type decides, damaged or not.
		int Start = ReadWord(pEntry + 4);
		int Num = ReadWord(pEntry + 8);
		if(Start < 0 || Num < 0)
			return;
		int64_t Available = int64_t(m_pState->ItemCount()) - Start;
		if(Num > Available)
			Num = Available > 0 ? int(Available) : 0;
		*pStart = Start;
		*pNum = Num;
		return;
	}
}

void *CDataFileReader::GetItem(int Index, int *pType, int *pId) const
{
	if(pType)
		*pType = 0;
	if(pId)
		*pId = 0;
	int Offset, Size;
	if(!m_pState || !m_pState->ItemExtent(Index, &Offset, &Size))
		return nullptr;
	unsigned char *pRecord = m_pState->m_pItemArea + Offset;
	uint32_t Key = uint32_t(ReadWord(pRecord));
	if(pType)
		*pType = int(Key >> 16);
	if(pId)
		*pId = int(Key & 0xFFFFu);
	return pRecord + ITEM_HEADER_SIZE;
}

int CDataFileReader::GetItemSize(int Index) const
{
	int Offset, Size;
	if(!m_pState || !m_pState->ItemExtent(Index, &Offset, &Size))
		return 0;
	return Size - ITEM_HEADER_SIZE;
}

void *CDataFileReader::FindItem(int Type, int Id) const
{
	if(!m_pState)
		return nullptr;
	int Start, Num;
	GetType(Type, &Start, &Num);
	for(int i = 0; i < Num; i++)
	{
		int ItemId;
		void *pItem = GetItem(Start + i, nullptr, &ItemId);
		if(pItem && ItemId == Id)
			return pItem;
	}
	return nullptr;
}

int CDataFileReader::NumData() const
{
	return m_pState ? m_pState->BlockCount() : 0;
}

int CDataFileReader::GetDataSize(int Index) const
{
	CBlockPlace Place;
	CReason Why;
	if(!m_pState || !m_pState->BlockExtent(Index, &Place, &Why))
		return 0;
	return Place.m_StoredSize;
}

int CDataFileReader::GetDataSizeLoaded(int Index) const
{
	CBlockPlace Place;
	CReason Why;
	if(!m_pState || !m_pState->LocateBlock(Index, &Place, &Why))
		return 0;
	return Place.m_LoadedSize;
}

void *CDataFileReader::GetData(int Index)
{
	return GetDataImpl(Index, 0);
}

void *CDataFileReader::GetDataSwapped(int Index)
{
	return GetDataImpl(Index, 1);
}

// The swap flag changes nothing: the host reads the container's byte order.
void *CDataFileReader::GetDataImpl(int Index, int Swap)
{
	(void)Swap;
	if(m_pState && Index >= 0 && Index < m_pState->BlockCount() && m_pState->m_ppLoadedBlocks[Index])
	{
		SetReason(DATAFILE_ERROR_NONE, "");
		return m_pState->m_ppLoadedBlocks[Index];
	}

	// A block is handed out only when it loaded in full; otherwise the slot
	// stays empty and a later call tries again. Version 3 stores the block as
	// it is handed out; version 4 inflates the stream into the block.
	int StoredSize, LoadedSize;
	bool Compressed;
	void *pStored = ReadDataStored(Index, &StoredSize, &LoadedSize, &Compressed);
	if(!pStored)
		return nullptr;
	CReason Why;
	void *pBlock = pStored;
	if(Compressed)
	{
		pBlock = mem_alloc_debug(__FILE__, __LINE__, LoadedSize);
		if(!pBlock)
			Why.Set(REASON_MEMORY, int64_t(LoadedSize) + StoredSize);
		// A state of its own for the one call: blocks loaded here are names and
		// the like, the pixels are inflated by the export's workers. A state
		// that cannot be had is memory that is short, not damage.
		else
		{
			const pack_inflate_result Inflated = DataFileInflate(pBlock, LoadedSize, pStored, StoredSize);
			if(Inflated == PACK_INFLATE_NO_MEMORY)
				Why.Set(REASON_MEMORY, int64_t(LoadedSize) + StoredSize);
			else if(Inflated != PACK_INFLATED)
				Why.Set(REASON_NOT_INFLATING);
		}
		mem_free(pStored);
	}
	if(Why.m_Code != DATAFILE_ERROR_NONE)
	{
		mem_free(pBlock);
		SetReason(Why.m_Code, Why.m_aText);
		return nullptr;
	}
	m_pState->m_ppLoadedBlocks[Index] = pBlock;
	SetReason(DATAFILE_ERROR_NONE, "");
	return pBlock;
}

// One seek and one read of the block as the file stores it.
void *CDataFileReader::ReadDataStored(int Index, int *pStoredSize, int *pLoadedSize, bool *pCompressed)
{
	*pStoredSize = 0;
	*pLoadedSize = 0;
	*pCompressed = false;
	CDataFilePlace Place;
	if(!GetDataPlace(Index, &Place))
		return nullptr;
	void *pStored = mem_alloc_debug(__FILE__, __LINE__, Place.m_StoredSize);
	if(!pStored)
	{
		CReason Why;
		Why.Set(REASON_MEMORY, Place.m_StoredSize);
		SetReason(Why.m_Code, Why.m_aText);
		return nullptr;
	}
	if(!ReadDataPlace(Place, pStored))
	{
		mem_free(pStored);
		return nullptr;
	}
	*pStoredSize = Place.m_StoredSize;
	*pLoadedSize = Place.m_LoadedSize;
	*pCompressed = Place.m_Compressed;
	return pStored;
}

bool CDataFileReader::GetDataPlace(int Index, CDataFilePlace *pPlace)
{
	*pPlace = CDataFilePlace();
	CReason Why;
	CBlockPlace Block;
	if(!m_pState)
		Why.Set(REASON_NOT_OPEN);
	else if(m_pState->LocateBlock(Index, &Block, &Why))
	{
		pPlace->m_FilePos = Block.m_FilePos;
		pPlace->m_StoredSize = Block.m_StoredSize;
		pPlace->m_LoadedSize = Block.m_LoadedSize;
		pPlace->m_Compressed = m_pState->Version() == 4;
		SetReason(DATAFILE_ERROR_NONE, "");
		return true;
	}
	SetReason(Why.m_Code, Why.m_aText);
	return false;
}

namespace
{

// Seeks to the place and reads its stored bytes; false with the reason.
bool ReadPlace(io_handle File, const CDataFilePlace &Place, void *pDest, CReason *pWhy)
{
	int Got = io_seek(File, Place.m_FilePos, IO_SEEK_START) == 0 ? io_read(File, pDest, Place.m_StoredSize) : 0;
	if(Got != Place.m_StoredSize)
		return pWhy->Set(REASON_CUT_SHORT, Place.m_StoredSize, Got);
	return true;
}

} // namespace

bool CDataFileReader::ReadDataPlace(const CDataFilePlace &Place, void *pDest)
{
	CReason Why;
	if(!m_pState)
		Why.Set(REASON_NOT_OPEN);
	else if(ReadPlace(m_pState->m_Handle, Place, pDest, &Why))
	{
		SetReason(DATAFILE_ERROR_NONE, "");
		return true;
	}
	SetReason(Why.m_Code, Why.m_aText);
	return false;
}

bool CDataFileReader::ReadPlaceFromFile(const char *pPath, const CDataFilePlace &Place, void *pDest, EDataFileError *pError, char *pErrorText, int ErrorTextSize)
{
	COpening Opening;
	bool Read = OpenFile(pPath, &Opening) && ReadPlace(Opening.m_File, Place, pDest, &Opening.m_Why);
	*pError = Read ? DATAFILE_ERROR_NONE : Opening.m_Why.m_Code;
	if(pErrorText && ErrorTextSize > 0)
		snprintf(pErrorText, size_t(ErrorTextSize), "%s", Read ? "" : Opening.m_Why.m_aText);
	return Read;
}

void CDataFileReader::UnloadData(int Index)
{
	if(!m_pState || Index < 0 || Index >= m_pState->BlockCount())
		return;
	mem_free(m_pState->m_ppLoadedBlocks[Index]);
	m_pState->m_ppLoadedBlocks[Index] = nullptr;
}
