// Fuzz target for the container reader: the input is written to a file and
// opened as a container; every type, item and block is then asked for through
// every accessor, and every byte the reader hands out is read, so the address
// sanitizer sees any extent that reaches past what the reader owns. The
// reader's promises are checked on the way; a broken one aborts.
#include <engine/shared/datafile.h>
#include <support/files.h>
#include <support/temp_folder.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace
{

// One private folder per process: parallel fuzzing jobs do not share the
// input file, and the name lookup of the open sees no other entries. Made on
// first use, removed at exit.
CTempFolder *g_pFolder = nullptr;
std::string g_Path;

void RemoveInputFolder()
{
	delete g_pFolder;
	g_pFolder = nullptr;
}

const std::string &InputPath()
{
	if(g_Path.empty())
	{
		g_pFolder = new CTempFolder("pictorake-fuzz-datafile");
		g_Path = g_pFolder->Path("input.map");
		atexit(RemoveInputFolder);
	}
	return g_Path;
}

void Check(bool Condition, const char *pWhat)
{
	if(!Condition)
	{
		fprintf(stderr, "failed: %s\n", pWhat);
		abort();
	}
}

// Reads every byte, so the address sanitizer checks the whole extent.
unsigned Touch(const void *pData, int Size)
{
	const volatile unsigned char *pBytes = static_cast<const volatile unsigned char *>(pData);
	unsigned Sum = 0;
	for(int i = 0; i < Size; i++)
		Sum += pBytes[i];
	return Sum;
}

void WalkItems(CDataFileReader &Reader)
{
	const int NumItems = Reader.NumItems();
	std::set<int> Types;
	std::set<const void *> Served;
	for(int i = 0; i < NumItems; i++)
	{
		int Type = -1, Id = -1;
		void *pItem = Reader.GetItem(i, &Type, &Id);
		int Size = Reader.GetItemSize(i);
		if(!pItem)
		{
			Check(Size == 0 && Type == 0 && Id == 0, "an item not served has size 0 and type and id 0");
			continue;
		}
		Check(Size >= 0, "a served item has a payload, empty or not");
		Check(Type >= 0 && Type <= 0xFFFF && Id >= 0 && Id <= 0xFFFF, "type and id are 16 bits each");
		Check(Reader.GetItem(i, nullptr, nullptr) == pItem, "an item is served in place");
		Touch(pItem, Size);
		Types.insert(Type);
		Served.insert(pItem);
	}
	for(int i = 0; i < NumItems; i++)
	{
		int Type, Id;
		if(!Reader.GetItem(i, &Type, &Id))
			continue;
		void *pFound = Reader.FindItem(Type, Id);
		Check(!pFound || Served.count(pFound), "FindItem gives a served item or null");
	}
	for(int Type = -2; Type < 70; Type++)
		Types.insert(Type);
	for(int Type : {0xFFFF, 0x10000, INT_MAX, INT_MIN})
		Types.insert(Type);

	for(int Type : Types)
	{
		int Start = -1, Num = -1;
		Reader.GetType(Type, &Start, &Num);
		Check(Num >= 0, "a type range has no negative count");
		if(Num == 0)
			continue;
		Check(Start >= 0 && int64_t(Start) + Num <= NumItems, "a type range lies within the items");
		for(int i = 0; i < Num; i++)
		{
			int Id;
			void *pItem = Reader.GetItem(Start + i, nullptr, &Id);
			if(!pItem)
				continue;
			void *pFound = Reader.FindItem(Type, Id);
			Check(pFound != nullptr && Served.count(pFound), "an item of a type range is found by its id");
		}
	}

	for(int Index : {-1, NumItems, INT_MAX, INT_MIN})
	{
		int Type = -1, Id = -1;
		Check(Reader.GetItem(Index, &Type, &Id) == nullptr && Type == 0 && Id == 0, "no item out of range");
		Check(Reader.GetItemSize(Index) == 0, "no item size out of range");
	}
}

void WalkBlocks(CDataFileReader &Reader)
{
	const int NumData = Reader.NumData();
	for(int i = 0; i < NumData; i++)
	{
		int StoredSize = Reader.GetDataSize(i);
		int LoadedSize = Reader.GetDataSizeLoaded(i);
		Check(StoredSize >= 0 && LoadedSize >= 0, "sizes are not negative");
		void *pData = Reader.GetData(i);
		if(!pData)
		{
			const int Error = Reader.Error();
			Check(Error == DATAFILE_ERROR_BLOCK_MISSING || Error == DATAFILE_ERROR_BLOCK_DAMAGED ||
					Error == DATAFILE_ERROR_BLOCK_CUT_SHORT || Error == DATAFILE_ERROR_MEMORY,
				"a block that failed says why");
			Check(Reader.ErrorText()[0] != '\0', "a block's reason has a text");
			Check(Reader.GetDataSwapped(i) == nullptr && Reader.Error() == Error, "a block that failed fails again, for the same reason");
			continue;
		}
		Check(Reader.Error() == DATAFILE_ERROR_NONE && Reader.ErrorText()[0] == '\0', "a loaded block clears the reason");
		unsigned Sum = Touch(pData, LoadedSize);
		Check(Reader.GetData(i) == pData, "a loaded block is kept");
		Check(Reader.GetDataSwapped(i) == pData, "both loaders share the slot");
		Reader.UnloadData(i);
		void *pAgain = Reader.GetDataSwapped(i);
		Check(pAgain != nullptr && Touch(pAgain, LoadedSize) == Sum, "an unloaded block loads again as before");
	}
	for(int Index : {-1, NumData, INT_MAX, INT_MIN})
	{
		Check(Reader.GetData(Index) == nullptr && Reader.GetDataSize(Index) == 0 && Reader.GetDataSizeLoaded(Index) == 0,
			"no block out of range");
		Reader.UnloadData(Index);
	}
	// Half of the blocks are freed by UnloadData, the rest by Close.
	for(int i = 0; i < NumData; i += 2)
		Reader.UnloadData(i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t Size)
{
	const std::string &Path = InputPath();
	Check(test_write_file(Path, std::string(reinterpret_cast<const char *>(pData), Size)), "the input file can be written");

	CDataFileReader Reader;
	if(!Reader.Open(Path.c_str(), 1))
	{
		Check(Reader.NumItems() == 0 && Reader.NumData() == 0 && Reader.Crc() == 0xFFFFFFFFu, "a failed Open leaves the reader closed");
		// The file exists under its exact name, so only its bytes can be at fault.
		const int Error = Reader.Error();
		if(Error != DATAFILE_ERROR_NOT_CONTAINER && Error != DATAFILE_ERROR_VERSION && Error != DATAFILE_ERROR_DAMAGED_TABLES &&
			Error != DATAFILE_ERROR_MEMORY)
		{
			fprintf(stderr, "reason %d: %s\n", Error, Reader.ErrorText());
			Check(false, "a failed Open says what in the file is wrong");
		}
		Check(Reader.ErrorText()[0] != '\0', "a failed Open's reason has a text");
		return 0;
	}
	Check(Reader.Error() == DATAFILE_ERROR_NONE, "a successful Open reports no reason");
	Reader.Crc();
	WalkItems(Reader);
	WalkBlocks(Reader);
	Check(Reader.Close(), "Close gives true");
	Check(Reader.Close(), "Close of a closed reader gives true");
	return 0;
}
