// A Windows program for the tests under wine: it does what a console control
// event (Ctrl+C, Ctrl+Break, closing the console) makes the platform unit do
// while a PNG is being written, without needing a console that wine can
// signal. A second thread writes a large file over `<folder>\big.png`; once
// the temporary file is there, the main thread removes the temporary files
// in flight as the handler does, and reports how the write ended:
//   interrupted            the write failed and the older file stayed
//   too late               the write was over before the removal
//   no temporary file      none was ever seen
#include <platform/files.h>
#include <platform/interrupts.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

struct CProbeWrite
{
	std::string m_Target;
	std::vector<char> m_Data;
	bool m_Written = false;
};

DWORD WINAPI WriteThread(LPVOID argument)
{
	CProbeWrite *write = static_cast<CProbeWrite *>(argument);
	write->m_Written = plat_replace_file(write->m_Target.c_str(), write->m_Data.data(), write->m_Data.size(), nullptr) == PLAT_WRITE_DONE;
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if(argc != 2)
		return 2;
	const std::string folder = argv[1];
	CProbeWrite write;
	write.m_Target = folder + "\\big.png";
	write.m_Data.assign(size_t(256) << 20, 'x');
	HANDLE thread = CreateThread(nullptr, 0, WriteThread, &write, 0, nullptr);
	if(!thread)
		return 2;
	bool seen = false;
	for(int round = 0; round < 200000 && !seen; round++)
	{
		WIN32_FIND_DATAA found;
		HANDLE search = FindFirstFileA((folder + "\\.pictorake-*.tmp").c_str(), &found);
		if(search != INVALID_HANDLE_VALUE)
		{
			FindClose(search);
			seen = true;
			plat_remove_temporary_files();
		}
		else if(WaitForSingleObject(thread, 0) == WAIT_OBJECT_0)
			break;
	}
	WaitForSingleObject(thread, INFINITE);
	CloseHandle(thread);
	puts(!seen ? "no temporary file" : (write.m_Written ? "too late" : "interrupted"));
	return 0;
}
