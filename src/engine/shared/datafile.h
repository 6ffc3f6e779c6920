// Reader of the data file container that map files are stored in.
#ifndef ENGINE_SHARED_DATAFILE_H
#define ENGINE_SHARED_DATAFILE_H

struct CDataFileState;

// Where a data block lies in its file and what loading it gives.
struct CDataFilePlace
{
	int m_FilePos = 0;
	int m_StoredSize = 0; // bytes in the file
	int m_LoadedSize = 0; // bytes once loaded: the unpacked size in version 4
	bool m_Compressed = false; // a zlib stream (version 4)
};

// Why the reader's last Open or block load failed. Open's reasons are whole
// sentences for after the file's name ("no such file"); a block's follow the
// caller's name for the block ("pixel data" + " cut short (...)").
enum EDataFileError
{
	DATAFILE_ERROR_NONE = 0,
	// Open
	DATAFILE_ERROR_NOT_FOUND, // "no such file"
	DATAFILE_ERROR_NOT_FILE, // "not a regular file"
	DATAFILE_ERROR_NAME_CASE, // "the name on disk is `Castle.map` (other letter case)"
	DATAFILE_ERROR_UNREADABLE, // "cannot be read: <the system's message>"
	DATAFILE_ERROR_NO_RESOURCES, // the same, for want of a file descriptor or of memory: may pass later
	DATAFILE_ERROR_NOT_CONTAINER, // "not a map file": too short, or another signature
	DATAFILE_ERROR_VERSION, // "version N is not supported"
	DATAFILE_ERROR_DAMAGED_TABLES, // "damaged tables (<which table or field, and how>)"
	// Open and block loads
	DATAFILE_ERROR_MEMORY, // "too large for the memory available (needs N bytes)"
	// Block loads
	DATAFILE_ERROR_BLOCK_MISSING, // "missing": no such index, or its offsets rule it out
	DATAFILE_ERROR_BLOCK_DAMAGED, // "damaged (does not inflate to its size)", or an impossible unpacked size
	DATAFILE_ERROR_BLOCK_CUT_SHORT, // "cut short (needs X bytes, holds Y)": the file ends inside it
	DATAFILE_ERROR_NOT_OPEN, // "no container is open"
};

enum
{
	DATAFILE_ERROR_TEXT_SIZE = 512,
};

// Opens a container, keeps its tables and items in memory and hands out items
// and data blocks by zero-based index, loading each block on first use
// (version 4 inflates it). Every damaged field is caught where it is used: an
// item or block whose table entries cannot be trusted is served as an index out
// of range, so the rest of the container stays usable.
class CDataFileReader
{
	CDataFileState *m_pState; // null while no container is open
	EDataFileError m_ErrorCode; // of the last Open or block load
	char m_aErrorText[DATAFILE_ERROR_TEXT_SIZE]; // its text; "" after one that succeeded

	void SetReason(EDataFileError Code, const char *pText);

public:
	CDataFileReader();
	~CDataFileReader();
	CDataFileReader(const CDataFileReader &) = delete;
	CDataFileReader &operator=(const CDataFileReader &) = delete;

	// True when the file is a container and is now open. A failed Open leaves an
	// open container as it was; a successful one replaces it. `StorageType` is
	// not read.
	bool Open(const char *pFilename, int StorageType);
	bool Close();

	// The reason the last Open or GetData/GetDataSwapped/GetDataImpl failed:
	// DATAFILE_ERROR_NONE and "" after one that succeeded. A failed Open that
	// kept the old container open still reports its own reason here.
	EDataFileError Error() const;
	const char *ErrorText() const;

	unsigned Crc() const;
	int NumItems() const;
	// Both outputs are always written (0 and 0 when the type has no entry).
	void GetType(int Type, int *pStart, int *pNum) const;
	// The payload, served in place; it may sit at any address, so its words
	// are copied out (memcpy) rather than read through a typed pointer. Null,
	// and size 0, for an item that does not lie in the item area with room for
	// its 8-byte header (its extent runs to the next item's offset).
	void *GetItem(int Index, int *pType, int *pId) const;
	// Bytes of the payload that GetItem hands out: the item's extent less its
	// 8-byte header. 0 also for an item served with an empty payload.
	int GetItemSize(int Index) const;
	void *FindItem(int Type, int Id) const;

	int NumData() const;
	// Stored size: in version 4 the compressed length.
	int GetDataSize(int Index) const;
	// Size of the buffer GetData hands out: the unpacked size in version 4, the
	// stored size in version 3; 0 for a block whose table entries rule it out
	// (offsets outside the data area or the file, an unpacked size below 0 or
	// beyond what its stream could inflate to). A stream that turns out damaged
	// only when inflated still reports its recorded size; GetData gives null.
	int GetDataSizeLoaded(int Index) const;
	void *GetData(int Index);
	void *GetDataSwapped(int Index);
	void *GetDataImpl(int Index, int Swap);
	// Block `Index` read as the file stores it into a new buffer from
	// mem_alloc_debug that the caller owns and gives back with mem_free; the
	// reader keeps no copy and its loaded blocks are untouched. `*pStoredSize`
	// receives the stored length, `*pLoadedSize` the length the block inflates
	// to (GetDataSizeLoaded) and `*pCompressed` whether it must be inflated
	// (version 4); in version 3 both sizes are the stored one. Null, with the
	// outputs 0 and false, for a block that GetData could not serve from its
	// table entries, or when the read fails; ErrorText() then says why, as for
	// GetData.
	void *ReadDataStored(int Index, int *pStoredSize, int *pLoadedSize, bool *pCompressed);
	// Where block `Index` lies: true with `*pPlace` filled for a block that
	// GetData could serve from its table entries; false otherwise, with
	// ErrorText() saying why, as for GetData.
	bool GetDataPlace(int Index, CDataFilePlace *pPlace);
	// Reads the block at `Place` (from GetDataPlace) as the file stores it into
	// `pDest`, which holds Place.m_StoredSize bytes. False, with the reason,
	// when the file no longer holds them.
	bool ReadDataPlace(const CDataFilePlace &Place, void *pDest);
	// The same from the container at `pPath`, opened anew and closed again, for
	// a block read again once its reader is gone. The file is not checked
	// again; a read that comes up short fails. False with the reason in
	// `pErrorText` (`ErrorTextSize` bytes, zero-terminated) and `*pError`.
	static bool ReadPlaceFromFile(const char *pPath, const CDataFilePlace &Place, void *pDest, EDataFileError *pError, char *pErrorText, int ErrorTextSize);
	void UnloadData(int Index);
};

#endif
