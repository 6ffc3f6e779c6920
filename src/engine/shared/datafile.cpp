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
#include <cstdint>
#include <cstring>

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

// Inflates a zlib stream into exactly `unpacked_size` bytes. False when the
// stream is damaged or yields another length.
bool datafile_inflate(void *dest, int unpacked_size, const void *source, int stored_size)
{
	return pack_zlib_inflate_exact(source, stored_size, dest, unpacked_size);
}

} // namespace

struct CDataFileState
{
	io_handle handle;
	unsigned file_crc;
	const unsigned char *type_table;
	const unsigned char *item_offset_table;
	const unsigned char *block_offset_table;
	const unsigned char *unpacked_size_table; // version 4 only
	unsigned char *item_area;
	int32_t header_copy[HEADER_WORDS];
	int data_area_pos;
	void **loaded_blocks;
	unsigned char *table_bytes;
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
		int64_t start = read_word(item_offset_table + 4 * int64_t(index));
		int64_t end = index == ItemCount() - 1 ? ItemAreaSize() : read_word(item_offset_table + 4 * int64_t(index + 1));
		if(start < 0 || end > ItemAreaSize() || end - start < ITEM_HEADER_SIZE)
			return false;
		*offset = int(start);
		*size = int(end - start);
		return true;
	}

	// Where block `index` lies in the data area and how many stored bytes it
	// has. False when its offsets leave the data area or the file, or decrease.
	bool BlockExtent(int index, int *file_pos, int *stored_size) const
	{
		if(index < 0 || index >= BlockCount())
			return false;
		int64_t start = read_word(block_offset_table + 4 * int64_t(index));
		int64_t end = index == BlockCount() - 1 ? DataAreaSize() : read_word(block_offset_table + 4 * int64_t(index + 1));
		if(start < 0 || end < start || end > DataAreaSize())
			return false;
		int64_t file_end = data_area_pos + end;
		if(file_end > file_size || file_end > INT_MAX)
			return false;
		*file_pos = int(data_area_pos + start);
		*stored_size = int(end - start);
		return true;
	}

	// The length GetData hands out for block `index`, or -1 when the tables
	// already show that it cannot be served.
	int LoadedSize(int index, int *file_pos, int *stored_size) const
	{
		if(!BlockExtent(index, file_pos, stored_size))
			return -1;
		if(Version() != 4)
			return *stored_size;
		int32_t unpacked = read_word(unpacked_size_table + 4 * int64_t(index));
		if(unpacked < 0 || unpacked > MAX_INFLATE_RATIO * *stored_size + INFLATE_SLACK)
			return -1;
		return unpacked;
	}
};

CDataFileReader::CDataFileReader() :
	state(nullptr)
{
}

CDataFileReader::~CDataFileReader()
{
	Close();
}

bool CDataFileReader::Open(const char *pFilename, int StorageType)
{
	(void)StorageType;
	io_handle file = io_open(pFilename, IO_MODE_READ);
	if(!file)
		return false;

	// Checksum of every byte of the file, taken before any check. It also
	// counts the file's bytes, against which the tables are measured.
	uLong crc = crc32(0L, Z_NULL, 0);
	int64_t file_size = 0;
	{
		unsigned char buffer[CRC_CHUNK_SIZE];
		while(true)
		{
			int bytes = io_read(file, buffer, sizeof(buffer));
			if(bytes <= 0)
				break;
			crc = crc32(crc, buffer, uInt(bytes));
			file_size += bytes;
		}
	}

	io_seek(file, 0, IO_SEEK_START);
	unsigned char header_bytes[HEADER_SIZE];
	if(io_read(file, header_bytes, HEADER_SIZE) != HEADER_SIZE)
	{
		io_close(file);
		return false;
	}
	// The signature's bytes are compared one by one; either spelling is read
	// the same way, without swapping.
	bool signature_ok = (header_bytes[0] == 'A' && header_bytes[1] == 'T' && header_bytes[2] == 'A' && header_bytes[3] == 'D') ||
			    (header_bytes[0] == 'D' && header_bytes[1] == 'A' && header_bytes[2] == 'T' && header_bytes[3] == 'A');
	int32_t header[HEADER_WORDS];
	for(int i = 0; i < HEADER_WORDS; i++)
		header[i] = read_word(header_bytes + 4 * i);
	int version = header[HDR_VERSION];
	if(!signature_ok || (version != 3 && version != 4))
	{
		io_close(file);
		return false;
	}
	for(int i = HDR_TYPE_COUNT; i <= HDR_DATA_AREA_SIZE; i++)
	{
		if(header[i] < 0)
		{
			io_close(file);
			return false;
		}
	}

	// Sizes in 64 bits: no count can make them wrap. Tables that the file
	// cannot hold are refused before anything is allocated for them.
	int64_t block_count = header[HDR_BLOCK_COUNT];
	int64_t table_size = TYPE_ENTRY_SIZE * int64_t(header[HDR_TYPE_COUNT]) + 4 * int64_t(header[HDR_ITEM_COUNT]) +
			     4 * block_count + int64_t(header[HDR_ITEM_AREA_SIZE]) + (version == 4 ? 4 * block_count : 0);
	int64_t data_area_pos = HEADER_SIZE + table_size;
	int64_t slots_size = block_count * int64_t(sizeof(void *));
	int64_t allocation_size = int64_t(sizeof(CDataFileState)) + slots_size + table_size;
	if(data_area_pos > file_size || data_area_pos > INT_MAX || allocation_size > INT_MAX)
	{
		io_close(file);
		return false;
	}

	// One allocation: the record, the block slots, then the tables and item area.
	unsigned char *allocation = static_cast<unsigned char *>(mem_alloc_debug(__FILE__, __LINE__, int(allocation_size)));
	if(!allocation)
	{
		io_close(file);
		return false;
	}
	CDataFileState *new_state = reinterpret_cast<CDataFileState *>(allocation);
	new_state->handle = file;
	new_state->file_crc = unsigned(crc);
	memcpy(new_state->header_copy, header, sizeof(header));
	new_state->data_area_pos = int(data_area_pos);
	new_state->loaded_blocks = reinterpret_cast<void **>(allocation + sizeof(CDataFileState));
	new_state->table_bytes = allocation + sizeof(CDataFileState) + slots_size;
	new_state->file_size = file_size;
	mem_zero(new_state->loaded_blocks, int(slots_size));

	// The position is just past the header.
	if(io_read(file, new_state->table_bytes, int(table_size)) != int(table_size))
	{
		io_close(file);
		mem_free(allocation);
		return false;
	}

	// The new container is read in full: only now is the old one let go.
	Close();
	state = new_state;
	state->type_table = state->table_bytes;
	state->item_offset_table = state->type_table + TYPE_ENTRY_SIZE * int64_t(state->TypeCount());
	state->block_offset_table = state->item_offset_table + 4 * int64_t(state->ItemCount());
	state->unpacked_size_table = state->block_offset_table + 4 * block_count;
	state->item_area = state->table_bytes + (table_size - state->ItemAreaSize());
	return true;
}

bool CDataFileReader::Close()
{
	if(!state)
		return true;
	for(int i = 0; i < state->BlockCount(); i++)
		mem_free(state->loaded_blocks[i]);
	io_close(state->handle);
	mem_free(state);
	state = nullptr;
	return true;
}

unsigned CDataFileReader::Crc() const
{
	return state ? state->file_crc : 0xFFFFFFFFu;
}

int CDataFileReader::NumItems() const
{
	return state ? state->ItemCount() : 0;
}

void CDataFileReader::GetType(int Type, int *pStart, int *pNum) const
{
	*pStart = 0;
	*pNum = 0;
	if(!state)
		return;
	for(int i = 0; i < state->TypeCount(); i++)
	{
		const unsigned char *entry = state->type_table + TYPE_ENTRY_SIZE * int64_t(i);
		if(read_word(entry) != Type)
			continue;
		// The first entry of the type decides, damaged or not.
		int start = read_word(entry + 4);
		int num = read_word(entry + 8);
		if(start < 0 || num < 0)
			return;
		int64_t available = int64_t(state->ItemCount()) - start;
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
	if(!state || !state->ItemExtent(Index, &offset, &size))
		return nullptr;
	unsigned char *record = state->item_area + offset;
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
	if(!state || !state->ItemExtent(Index, &offset, &size))
		return 0;
	return size;
}

void *CDataFileReader::FindItem(int Type, int Id) const
{
	if(!state)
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
	return state ? state->BlockCount() : 0;
}

int CDataFileReader::GetDataSize(int Index) const
{
	int file_pos, stored_size;
	if(!state || !state->BlockExtent(Index, &file_pos, &stored_size))
		return 0;
	return stored_size;
}

int CDataFileReader::GetDataSizeLoaded(int Index) const
{
	int file_pos, stored_size;
	if(!state)
		return 0;
	int size = state->LoadedSize(Index, &file_pos, &stored_size);
	return size < 0 ? 0 : size;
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
	if(!state || Index < 0 || Index >= state->BlockCount())
		return nullptr;
	if(state->loaded_blocks[Index])
		return state->loaded_blocks[Index];

	int file_pos, stored_size;
	int loaded_size = state->LoadedSize(Index, &file_pos, &stored_size);
	if(loaded_size < 0)
		return nullptr;

	// A block is handed out only when it loaded in full; otherwise the slot
	// stays empty and a later call tries again.
	void *block = mem_alloc_debug(__FILE__, __LINE__, loaded_size);
	if(!block)
		return nullptr;
	if(state->Version() == 4)
	{
		void *stream = mem_alloc_debug(__FILE__, __LINE__, stored_size);
		if(!stream)
		{
			mem_free(block);
			return nullptr;
		}
		bool loaded = io_seek(state->handle, file_pos, IO_SEEK_START) == 0 &&
			      io_read(state->handle, stream, stored_size) == stored_size &&
			      datafile_inflate(block, loaded_size, stream, stored_size);
		mem_free(stream);
		if(!loaded)
		{
			mem_free(block);
			return nullptr;
		}
	}
	else
	{
		if(io_seek(state->handle, file_pos, IO_SEEK_START) != 0 ||
			io_read(state->handle, block, stored_size) != stored_size)
		{
			mem_free(block);
			return nullptr;
		}
	}
	state->loaded_blocks[Index] = block;
	return block;
}

void CDataFileReader::UnloadData(int Index)
{
	if(!state || Index < 0 || Index >= state->BlockCount())
		return;
	mem_free(state->loaded_blocks[Index]);
	state->loaded_blocks[Index] = nullptr;
}
