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
int32_t read_word(const unsigned char *p)
{
	int32_t value;
	memcpy(&value, p, sizeof(value));
	return value;
}

// Entry `index` of a table of words; the index is one the table holds.
int32_t table_word(const unsigned char *table, int index)
{
	return read_word(table + WORD_SIZE * size_t(index));
}

// Inflates a zlib stream into exactly `unpacked_size` bytes. False when the
// stream is damaged or yields another length.
bool datafile_inflate(void *dest, int unpacked_size, const void *source, int stored_size)
{
	return pack_zlib_inflate_exact(source, stored_size, dest, unpacked_size);
}

// Every reason the reader gives, each worded once in REASONS below. The
// comment names what the text is given, in order.
enum
{
	REASON_NOT_FOUND, // the base layer's text for the file
	REASON_NOT_FILE, // the base layer's text for the file
	REASON_NAME_CASE, // the base layer's text for the file
	REASON_UNREADABLE, // the base layer's text for the file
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
	int reason; // REASON_*, its index here
	int code; // DATAFILE_ERROR_*
	const char *format;
};
constexpr CReasonText REASONS[] = {
	{REASON_NOT_FOUND, DATAFILE_ERROR_NOT_FOUND, "%s"},
	{REASON_NOT_FILE, DATAFILE_ERROR_NOT_FILE, "%s"},
	{REASON_NAME_CASE, DATAFILE_ERROR_NAME_CASE, "%s"},
	{REASON_UNREADABLE, DATAFILE_ERROR_UNREADABLE, "%s"},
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

constexpr bool reasons_in_order()
{
	for(int i = 0; i < NUM_REASONS; i++)
	{
		if(REASONS[i].reason != i)
			return false;
	}
	return true;
}
static_assert(sizeof(REASONS) / sizeof(REASONS[0]) == NUM_REASONS && reasons_in_order(), "REASONS holds every reason, in order");

// What a reason's text is given: every integer widened to long long, every
// text as it is, so that each matches its conversion in REASONS.
template<typename T>
typename std::enable_if<std::is_integral<T>::value, long long>::type reason_arg(T value)
{
	return static_cast<long long>(value);
}

inline const char *reason_arg(const char *text)
{
	return text;
}

// A reason under construction: its code and its text.
struct CReason
{
	int code = DATAFILE_ERROR_NONE;
	char text[DATAFILE_ERROR_TEXT_SIZE] = "";

	// Records reason `reason` (REASON_*) with what its text is given; always
	// false, so a failing step can return it.
	template<typename... Args>
	bool Set(int reason, Args... args)
	{
		Format(reason, reason_arg(args)...);
		return false;
	}

private:
	void Format(int reason, ...)
	{
		code = REASONS[reason].code;
		va_list args;
		va_start(args, reason);
		vsnprintf(text, sizeof(text), REASONS[reason].format, args);
		va_end(args);
	}
};

// Where one block lies and what loading it gives.
struct CBlockPlace
{
	int file_pos = 0;
	int stored_size = 0;
	int loaded_size = 0; // the unpacked size in version 4, the stored size in version 3
};

// The file positions the header's counts and sizes lead to.
struct CContainerLayout
{
	int64_t section_end[NUM_SECTIONS]; // file offset just past each section
	int64_t table_size; // every section, the item area included
	int64_t data_area_pos; // file offset of the data area: just past the last section
	int64_t slots_size; // the loaded-block slots
	int64_t allocation_size; // state record, slots and sections
};

} // namespace

// An open container: this record, its block slots and its table bytes are
// one allocation, in that order.
struct CDataFileState
{
	io_handle handle; // the container file, open until Close; blocks are read from it
	unsigned file_crc; // CRC-32 of every byte of the file, taken at Open
	const unsigned char *type_table; // item type entries of 12 bytes (the start of table_bytes)
	const unsigned char *item_offset_table; // one word per item: its offset in the item area
	const unsigned char *block_offset_table; // one word per block: its offset in the data area
	const unsigned char *unpacked_size_table; // one word per block: its inflated length; version 4 only
	unsigned char *item_area; // the item records, served in place
	int32_t header_copy[HEADER_WORDS]; // the header's words as read; the counts and sizes come from here
	int data_area_pos; // file offset of the data area
	void **loaded_blocks; // one slot per block: its loaded buffer, or null
	unsigned char *table_bytes; // the file's bytes from the end of the header to the data area
	int64_t file_size; // bytes counted by the checksum pass

	int Version() const { return header_copy[HDR_VERSION]; }
	int TypeCount() const { return header_copy[HDR_TYPE_COUNT]; }
	int ItemCount() const { return header_copy[HDR_ITEM_COUNT]; }
	int BlockCount() const { return header_copy[HDR_BLOCK_COUNT]; }
	int ItemAreaSize() const { return header_copy[HDR_ITEM_AREA_SIZE]; }
	int DataAreaSize() const { return header_copy[HDR_DATA_AREA_SIZE]; }

	// Where item `index` lies in the item area, its header included. False when
	// the index is out of range, or the item does not lie in the item area with
	// room for its header: then nothing of it can be trusted.
	bool ItemExtent(int index, int *offset, int *size) const
	{
		if(index < 0 || index >= ItemCount())
			return false;
		int64_t start = table_word(item_offset_table, index);
		int64_t end = index == ItemCount() - 1 ? ItemAreaSize() : table_word(item_offset_table, index + 1);
		if(start < 0 || end > ItemAreaSize() || end - start < ITEM_HEADER_SIZE)
			return false;
		*offset = int(start);
		*size = int(end - start);
		return true;
	}

	// Where block `index` lies in the file and how many stored bytes it has.
	// False, with the reason, when the index is out of range or its offsets
	// leave the data area or decrease (missing), or the file ends inside it
	// (cut short).
	bool BlockExtent(int index, CBlockPlace *place, CReason *why) const
	{
		if(index < 0 || index >= BlockCount())
			return why->Set(REASON_BLOCK_MISSING);
		int64_t start = table_word(block_offset_table, index);
		int64_t end = index == BlockCount() - 1 ? DataAreaSize() : table_word(block_offset_table, index + 1);
		if(start < 0 || end < start || end > DataAreaSize())
			return why->Set(REASON_BLOCK_MISSING);
		int64_t file_start, file_end;
		if(!mem_size_add(data_area_pos, start, &file_start) || !mem_size_add(data_area_pos, end, &file_end) || file_end > INT_MAX)
			return why->Set(REASON_BLOCK_MISSING);
		place->file_pos = int(file_start);
		place->stored_size = int(end - start);
		if(file_end > file_size)
			return why->Set(REASON_CUT_SHORT, place->stored_size, file_size > file_start ? file_size - file_start : 0);
		return true;
	}

	// BlockExtent, and the length GetData hands out. False, with the reason,
	// also when the recorded unpacked size is below 0 or beyond what the
	// stream could inflate to.
	bool LocateBlock(int index, CBlockPlace *place, CReason *why) const
	{
		if(!BlockExtent(index, place, why))
			return false;
		if(Version() != 4)
		{
			place->loaded_size = place->stored_size;
			return true;
		}
		int32_t unpacked_size = table_word(unpacked_size_table, index);
		int64_t limit;
		if(!mem_size_mul(MAX_INFLATE_RATIO, place->stored_size, &limit) || !mem_size_add(limit, INFLATE_SLACK, &limit) ||
			unpacked_size < 0 || unpacked_size > limit)
			return why->Set(REASON_UNPACKED_SIZE_IMPOSSIBLE, unpacked_size, place->stored_size);
		place->loaded_size = unpacked_size;
		return true;
	}
};

namespace
{

// One Open in progress. What it holds goes back through its destructor, the
// one cleanup path, unless the finished state is taken from it.
struct COpening
{
	io_handle file = nullptr; // the file being opened, closed again unless taken
	unsigned char *allocation = nullptr; // the state allocation, freed again unless taken
	unsigned crc = 0; // CRC-32 of the whole file
	int64_t file_size = 0; // bytes the checksum pass counted
	int32_t header[HEADER_WORDS] = {}; // the header's words as read
	CContainerLayout layout = {}; // where the header's counts put each section
	CReason why; // why the Open failed, once it has

	COpening() = default;
	COpening(const COpening &) = delete;
	COpening &operator=(const COpening &) = delete;
	~COpening()
	{
		if(allocation)
			mem_free(allocation);
		if(file)
			io_close(file);
	}

	int Version() const { return header[HDR_VERSION]; }

	CDataFileState *TakeState()
	{
		CDataFileState *state = reinterpret_cast<CDataFileState *>(allocation);
		allocation = nullptr;
		file = nullptr;
		return state;
	}
};

bool open_file(const char *path, COpening *opening)
{
	io_error io_why;
	opening->file = io_open_checked(path, IO_MODE_READ, &io_why);
	if(opening->file)
		return true;
	char text[DATAFILE_ERROR_TEXT_SIZE];
	io_error_text(&io_why, text, sizeof(text));
	int reason = REASON_UNREADABLE;
	switch(io_why.code)
	{
	case IO_ERROR_NOT_FOUND: reason = REASON_NOT_FOUND; break;
	case IO_ERROR_NOT_FILE: reason = REASON_NOT_FILE; break;
	case IO_ERROR_NAME_CASE: reason = REASON_NAME_CASE; break;
	}
	return opening->why.Set(reason, text);
}

// The CRC-32 of every byte of the file, taken before any check. It also
// counts the file's bytes, against which the tables are measured.
void checksum_file(COpening *opening)
{
	uLong crc = crc32(0L, Z_NULL, 0);
	int64_t file_size = 0;
	unsigned char buffer[CRC_CHUNK_SIZE];
	while(true)
	{
		int bytes = io_read(opening->file, buffer, sizeof(buffer));
		if(bytes <= 0)
			break;
		crc = crc32(crc, buffer, uInt(bytes));
		file_size += bytes;
	}
	opening->crc = unsigned(crc);
	opening->file_size = file_size;
}

// Reads the header and checks its signature, its version and that no count
// or size is negative.
bool check_header(COpening *opening)
{
	io_seek(opening->file, 0, IO_SEEK_START);
	unsigned char bytes[HEADER_SIZE];
	if(io_read(opening->file, bytes, HEADER_SIZE) != HEADER_SIZE)
		return opening->why.Set(REASON_NOT_A_MAP);
	// The signature's bytes are compared one by one; either spelling is read
	// the same way, without swapping.
	bool signature_ok = (bytes[0] == 'A' && bytes[1] == 'T' && bytes[2] == 'A' && bytes[3] == 'D') ||
			    (bytes[0] == 'D' && bytes[1] == 'A' && bytes[2] == 'T' && bytes[3] == 'A');
	if(!signature_ok)
		return opening->why.Set(REASON_NOT_A_MAP);
	for(int i = 0; i < HEADER_WORDS; i++)
		opening->header[i] = read_word(bytes + WORD_SIZE * i);
	int version = opening->Version();
	if(version != 3 && version != 4)
		return opening->why.Set(REASON_VERSION, version);
	for(int i = HDR_TYPE_COUNT; i <= HDR_DATA_AREA_SIZE; i++)
	{
		if(opening->header[i] < 0)
			return opening->why.Set(REASON_NEGATIVE_FIELD, HEADER_FIELD_NAMES[i - HDR_TYPE_COUNT]);
	}
	return true;
}

// The size arithmetic: where each section ends, where the data area starts
// and how large the one allocation is. Tables that the file cannot hold are
// refused here, before anything is allocated for them.
bool compute_layout(COpening *opening)
{
	const int32_t *header = opening->header;
	CContainerLayout &layout = opening->layout;
	// Each section is a number of entries of one size; the item area counts bytes.
	const int64_t entries[NUM_SECTIONS] = {header[HDR_TYPE_COUNT], header[HDR_ITEM_COUNT], header[HDR_BLOCK_COUNT],
		opening->Version() == 4 ? header[HDR_BLOCK_COUNT] : 0, header[HDR_ITEM_AREA_SIZE]};
	const int64_t entry_size[NUM_SECTIONS] = {TYPE_ENTRY_SIZE, WORD_SIZE, WORD_SIZE, WORD_SIZE, 1};
	int64_t position = HEADER_SIZE;
	for(int i = 0; i < NUM_SECTIONS; i++)
	{
		int64_t size;
		if(!mem_size_mul(entries[i], entry_size[i], &size) || !mem_size_add(position, size, &position) || position > opening->file_size)
			return opening->why.Set(REASON_SECTION_PAST_END, SECTION_NAMES[i]);
		layout.section_end[i] = position;
	}
	layout.data_area_pos = position;
	layout.table_size = position - HEADER_SIZE;
	bool sizes_ok = mem_size_mul(header[HDR_BLOCK_COUNT], int64_t(sizeof(void *)), &layout.slots_size) &&
			mem_size_add(int64_t(sizeof(CDataFileState)), layout.slots_size, &layout.allocation_size) &&
			mem_size_add(layout.allocation_size, layout.table_size, &layout.allocation_size);
	if(!sizes_ok || layout.data_area_pos > INT_MAX || layout.allocation_size > INT_MAX)
		return opening->why.Set(REASON_TABLES_TOO_LARGE);
	return true;
}

// The one allocation (the record, the block slots, then the tables and item
// area), the record filled in, and the tables read into it.
bool read_tables(COpening *opening)
{
	const CContainerLayout &layout = opening->layout;
	opening->allocation = static_cast<unsigned char *>(mem_alloc_debug(__FILE__, __LINE__, int(layout.allocation_size)));
	if(!opening->allocation)
		return opening->why.Set(REASON_MEMORY, layout.allocation_size);
	CDataFileState *state = reinterpret_cast<CDataFileState *>(opening->allocation);
	state->handle = opening->file;
	state->file_crc = opening->crc;
	memcpy(state->header_copy, opening->header, sizeof(state->header_copy));
	state->data_area_pos = int(layout.data_area_pos);
	state->loaded_blocks = reinterpret_cast<void **>(opening->allocation + sizeof(CDataFileState));
	state->table_bytes = opening->allocation + sizeof(CDataFileState) + layout.slots_size;
	state->file_size = opening->file_size;
	mem_zero(state->loaded_blocks, int(layout.slots_size));

	// The position is just past the header.
	int table_size = int(layout.table_size);
	int got = io_read(opening->file, state->table_bytes, table_size);
	if(got != table_size)
		return opening->why.Set(REASON_TABLES_SHORT, got, table_size);
	return true;
}

// The pointer fix-ups: each table laid over the table bytes.
void lay_tables(CDataFileState *state, const CContainerLayout &layout)
{
	// Each section starts where the one before it ends; the table bytes start
	// at file offset HEADER_SIZE.
	auto section_start = [&](int section) { return state->table_bytes + (layout.section_end[section - 1] - HEADER_SIZE); };
	state->type_table = state->table_bytes;
	state->item_offset_table = section_start(SECTION_ITEM_OFFSETS);
	state->block_offset_table = section_start(SECTION_BLOCK_OFFSETS);
	state->unpacked_size_table = section_start(SECTION_UNPACKED_SIZES);
	state->item_area = section_start(SECTION_ITEM_AREA);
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

void CDataFileReader::SetReason(int Code, const char *pText)
{
	m_ErrorCode = Code;
	snprintf(m_aErrorText, sizeof(m_aErrorText), "%s", pText);
}

int CDataFileReader::Error() const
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
	COpening opening;
	bool read = open_file(pFilename, &opening);
	if(read)
	{
		checksum_file(&opening);
		read = check_header(&opening) && compute_layout(&opening) && read_tables(&opening);
	}
	if(!read)
	{
		// What this call took goes back with `opening`; the reader is as it was.
		SetReason(opening.why.code, opening.why.text);
		return false;
	}

	// The new container is read in full: only now is the old one let go.
	Close();
	m_pState = opening.TakeState();
	lay_tables(m_pState, opening.layout);
	SetReason(DATAFILE_ERROR_NONE, "");
	return true;
}

bool CDataFileReader::Close()
{
	if(!m_pState)
		return true;
	for(int i = 0; i < m_pState->BlockCount(); i++)
		mem_free(m_pState->loaded_blocks[i]);
	io_close(m_pState->handle);
	mem_free(m_pState);
	m_pState = nullptr;
	return true;
}

unsigned CDataFileReader::Crc() const
{
	return m_pState ? m_pState->file_crc : 0xFFFFFFFFu;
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
		const unsigned char *entry = m_pState->type_table + TYPE_ENTRY_SIZE * int64_t(i);
		if(read_word(entry) != Type)
			continue;
		// The first entry of the type decides, damaged or not.
		int start = read_word(entry + 4);
		int num = read_word(entry + 8);
		if(start < 0 || num < 0)
			return;
		int64_t available = int64_t(m_pState->ItemCount()) - start;
		if(num > available)
			num = available > 0 ? int(available) : 0;
		*pStart = start;
		*pNum = num;
		return;
	}
}

void *CDataFileReader::GetItem(int Index, int *pType, int *pId) const
{
	if(pType)
		*pType = 0;
	if(pId)
		*pId = 0;
	int offset, size;
	if(!m_pState || !m_pState->ItemExtent(Index, &offset, &size))
		return nullptr;
	unsigned char *record = m_pState->item_area + offset;
	uint32_t key = uint32_t(read_word(record));
	if(pType)
		*pType = int(key >> 16);
	if(pId)
		*pId = int(key & 0xFFFFu);
	return record + ITEM_HEADER_SIZE;
}

int CDataFileReader::GetItemSize(int Index) const
{
	int offset, size;
	if(!m_pState || !m_pState->ItemExtent(Index, &offset, &size))
		return 0;
	return size - ITEM_HEADER_SIZE;
}

void *CDataFileReader::FindItem(int Type, int Id) const
{
	if(!m_pState)
		return nullptr;
	int start, num;
	GetType(Type, &start, &num);
	for(int i = 0; i < num; i++)
	{
		int item_id;
		void *item = GetItem(start + i, nullptr, &item_id);
		if(item && item_id == Id)
			return item;
	}
	return nullptr;
}

int CDataFileReader::NumData() const
{
	return m_pState ? m_pState->BlockCount() : 0;
}

int CDataFileReader::GetDataSize(int Index) const
{
	CBlockPlace place;
	CReason why;
	if(!m_pState || !m_pState->BlockExtent(Index, &place, &why))
		return 0;
	return place.stored_size;
}

int CDataFileReader::GetDataSizeLoaded(int Index) const
{
	CBlockPlace place;
	CReason why;
	if(!m_pState || !m_pState->LocateBlock(Index, &place, &why))
		return 0;
	return place.loaded_size;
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
	if(m_pState && Index >= 0 && Index < m_pState->BlockCount() && m_pState->loaded_blocks[Index])
	{
		SetReason(DATAFILE_ERROR_NONE, "");
		return m_pState->loaded_blocks[Index];
	}

	// A block is handed out only when it loaded in full; otherwise the slot
	// stays empty and a later call tries again. Version 3 stores the block as
	// it is handed out; version 4 inflates the stream into the block.
	int stored_size, loaded_size;
	bool compressed;
	void *stored = ReadDataStored(Index, &stored_size, &loaded_size, &compressed);
	if(!stored)
		return nullptr;
	CReason why;
	void *block = stored;
	if(compressed)
	{
		block = mem_alloc_debug(__FILE__, __LINE__, loaded_size);
		if(!block)
			why.Set(REASON_MEMORY, int64_t(loaded_size) + stored_size);
		else if(!datafile_inflate(block, loaded_size, stored, stored_size))
			why.Set(REASON_NOT_INFLATING);
		mem_free(stored);
	}
	if(why.code != DATAFILE_ERROR_NONE)
	{
		mem_free(block);
		SetReason(why.code, why.text);
		return nullptr;
	}
	m_pState->loaded_blocks[Index] = block;
	SetReason(DATAFILE_ERROR_NONE, "");
	return block;
}

// One seek and one read of the block as the file stores it.
void *CDataFileReader::ReadDataStored(int Index, int *pStoredSize, int *pLoadedSize, bool *pCompressed)
{
	*pStoredSize = 0;
	*pLoadedSize = 0;
	*pCompressed = false;
	CReason why;
	CBlockPlace place;
	void *stored = nullptr;
	if(!m_pState)
		why.Set(REASON_NOT_OPEN);
	else if(m_pState->LocateBlock(Index, &place, &why))
	{
		stored = mem_alloc_debug(__FILE__, __LINE__, place.stored_size);
		if(!stored)
			why.Set(REASON_MEMORY, place.stored_size);
	}
	if(!stored)
	{
		SetReason(why.code, why.text);
		return nullptr;
	}
	int got = io_seek(m_pState->handle, place.file_pos, IO_SEEK_START) == 0 ? io_read(m_pState->handle, stored, place.stored_size) : 0;
	if(got != place.stored_size)
	{
		mem_free(stored);
		why.Set(REASON_CUT_SHORT, place.stored_size, got);
		SetReason(why.code, why.text);
		return nullptr;
	}
	*pStoredSize = place.stored_size;
	*pLoadedSize = place.loaded_size;
	*pCompressed = m_pState->Version() == 4;
	SetReason(DATAFILE_ERROR_NONE, "");
	return stored;
}

void CDataFileReader::UnloadData(int Index)
{
	if(!m_pState || Index < 0 || Index >= m_pState->BlockCount())
		return;
	mem_free(m_pState->loaded_blocks[Index]);
	m_pState->loaded_blocks[Index] = nullptr;
}
