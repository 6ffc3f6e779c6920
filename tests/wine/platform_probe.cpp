// A Windows program that asks the platform unit what the tests cannot see
// from outside the tool:
//   platform_probe code-page        the ANSI code pages of the system locale
//                                   and of the user's: "system N user M"
//   platform_probe windows-1252     what the last-resort decoding makes of the
//                                   bytes 0x80 to 0x9F: one code point each,
//                                   in hexadecimal, on one line
//   platform_probe conversions      the strict conversions on texts that are
//                                   not quite UTF-16 or UTF-8: one line each,
//                                   "refused" or the result in hexadecimal
//   platform_probe dialog COUNT     the file dialog's answer for COUNT chosen
//                                   files, the dialog stood in for: it asks for
//                                   a larger buffer until the answer fits, as
//                                   GetOpenFileNameW does. Prints each path and
//                                   how often the dialog was shown.
//   platform_probe short-name PATH  the 8.3 alias of the file's name
//   platform_probe classic-dialog FOLDER
//                                   the classic dialog itself (GetOpenFileNameW,
//                                   which serves where the Common Item Dialog
//                                   cannot be had), started in FOLDER: how
//                                   many paths came back, then each of them.
#include <platform/desktop.h>
#include <platform/win32_internal.h>

#include <windows.h>
#include <commdlg.h>
#include <cderr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct CFakeDialog
{
	std::wstring m_Answer; // "folder\0name\0...\0\0"
	unsigned m_FirstName = 0;
	int m_Shown = 0;
};

bool FakeShow(void *pContext, void *pRecord, unsigned long *pFailure)
{
	CFakeDialog *pDialog = static_cast<CFakeDialog *>(pContext);
	OPENFILENAMEW *pOpen = static_cast<OPENFILENAMEW *>(pRecord);
	pDialog->m_Shown++;
	if(pOpen->nMaxFile < pDialog->m_Answer.size())
	{
		// The size needed, cut to the 16 bits of the first character.
		size_t Needed = pDialog->m_Answer.size();
		pOpen->lpstrFile[0] = static_cast<wchar_t>(Needed > 0xFFFF ? 0xFFFF : Needed);
		*pFailure = FNERR_BUFFERTOOSMALL;
		return false;
	}
	memcpy(pOpen->lpstrFile, pDialog->m_Answer.data(), pDialog->m_Answer.size() * sizeof(wchar_t));
	pOpen->nFileOffset = static_cast<WORD>(pDialog->m_FirstName);
	return true;
}

unsigned long CodePageOf(const wchar_t *pLocale)
{
	DWORD CodePage = 0;
	GetLocaleInfoEx(pLocale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&CodePage),
		sizeof(CodePage) / sizeof(wchar_t));
	return CodePage;
}

std::string Hex(const std::string &Bytes)
{
	std::string Out;
	char aByte[4];
	for(unsigned char c : Bytes)
	{
		snprintf(aByte, sizeof(aByte), "%02x", c);
		Out += aByte;
	}
	return Out;
}

// The code point of the UTF-8 sequence at the start of `Text`.
unsigned long FirstCodePoint(const std::string &Text)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(Text.data());
	if(Text.empty())
		return 0;
	if(p[0] < 0x80)
		return p[0];
	if(p[0] < 0xE0 && Text.size() >= 2)
		return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
	if(p[0] < 0xF0 && Text.size() >= 3)
		return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
	return 0xFFFFFFFFul;
}

} // namespace

int main(int argc, char **argv)
{
	if(argc == 2 && strcmp(argv[1], "code-page") == 0)
	{
		wchar_t aSystem[LOCALE_NAME_MAX_LENGTH] = L"";
		GetSystemDefaultLocaleName(aSystem, LOCALE_NAME_MAX_LENGTH);
		printf("system %lu user %lu\n", CodePageOf(aSystem), CodePageOf(LOCALE_NAME_USER_DEFAULT));
		return 0;
	}
	if(argc == 2 && strcmp(argv[1], "windows-1252") == 0)
	{
		std::string Out;
		for(int Byte = 0x80; Byte <= 0x9F; Byte++)
		{
			const std::string Decoded = win32_internal::decode_windows_1252(std::string(1, static_cast<char>(Byte)));
			char aPoint[16];
			snprintf(aPoint, sizeof(aPoint), "%s%04lX", Byte == 0x80 ? "" : " ", FirstCodePoint(Decoded));
			Out += aPoint;
		}
		printf("%s\n", Out.c_str());
		return 0;
	}
	if(argc == 2 && strcmp(argv[1], "conversions") == 0)
	{
		// UTF-16 to UTF-8: lone surrogates, a pair the wrong way round, a
		// pair; then UTF-8 to UTF-16: a surrogate in UTF-8, an overlong form,
		// a sequence cut short, a four-byte character.
		const std::wstring aWide[] = {std::wstring(L"a") + wchar_t(0xD800) + L"b", std::wstring(1, wchar_t(0xDC00)),
			std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D), std::wstring(1, wchar_t(0xD83D)) + wchar_t(0xDE00)};
		for(const std::wstring &Wide : aWide)
		{
			std::string Utf8;
			if(win32_internal::narrow(Wide, &Utf8))
				printf("%s\n", Hex(Utf8).c_str());
			else
				printf("refused %lu\n", static_cast<unsigned long>(GetLastError()));
		}
		const char *const apUtf8[] = {"a\xed\xa0\x80", "\xc0\xaf", "\xe7\x8c", "\xf0\x9f\x98\x80"};
		for(const char *pUtf8 : apUtf8)
		{
			std::wstring Wide;
			if(!win32_internal::widen(pUtf8, &Wide))
			{
				printf("refused %lu\n", static_cast<unsigned long>(GetLastError()));
				continue;
			}
			std::string Units;
			for(wchar_t Unit : Wide)
			{
				char aUnit[8];
				snprintf(aUnit, sizeof(aUnit), "%04x", static_cast<unsigned>(Unit));
				Units += aUnit;
			}
			printf("%s\n", Units.c_str());
		}
		return 0;
	}
	if(argc == 3 && strcmp(argv[1], "short-name") == 0)
	{
		// The 8.3 alias the system gives the file's name.
		wchar_t aShort[MAX_PATH];
		std::wstring Long;
		if(!win32_internal::widen(argv[2], &Long) || GetShortPathNameW(Long.c_str(), aShort, MAX_PATH) == 0)
			return 3;
		std::string Short;
		win32_internal::narrow(aShort, wcslen(aShort), &Short);
		printf("%s\n", Short.substr(Short.find_last_of('\\') + 1).c_str());
		return 0;
	}
	if(argc == 3 && strcmp(argv[1], "classic-dialog") == 0)
	{
		// Started in the folder given, as the picker makes it current.
		if(!SetCurrentDirectoryA(argv[2]))
			return 3;
		plat_file_choice Choice = {};
		Choice.filter_name = "Plonkvale Maps";
		Choice.filter_pattern = "*.map";
		Choice.title = "Select a plonkvale map to recovery images...";
		auto Show = [](void *, void *pRecord, unsigned long *pFailure) {
			if(GetOpenFileNameW(static_cast<OPENFILENAMEW *>(pRecord)))
				return true;
			*pFailure = CommDlgExtendedError();
			return false;
		};
		std::vector<std::string> Paths;
		plat_faults Faults;
		std::string NoDialog;
		plat_choice_result Result = win32_internal::dialog_answer(Show, nullptr, Choice, &Paths, &Faults, &NoDialog);
		std::string Out = "result " + std::to_string(static_cast<int>(Result)) + ", " + std::to_string(Paths.size()) + " paths\n";
		for(const std::string &Path : Paths)
			Out += Path + "\n";
		fwrite(Out.data(), 1, Out.size(), stdout);
		return 0;
	}
	if(argc == 3 && strcmp(argv[1], "dialog") == 0)
	{
		// Names of 300 characters with Cyrillic, CJK and an emoji in them.
		CFakeDialog Dialog;
		const std::wstring Folder = L"C:\\maps\\\u041a\u043e\u0448\u043a\u0430";
		Dialog.m_Answer = Folder + L'\0';
		Dialog.m_FirstName = static_cast<unsigned>(Dialog.m_Answer.size());
		int Count = atoi(argv[2]);
		for(int i = 0; i < Count; i++)
		{
			std::wstring Name = std::to_wstring(i) + L"\u732b\U0001F600";
			Name += std::wstring(300 - 4 - Name.size(), L'x') + L".map";
			Dialog.m_Answer += Name + L'\0';
		}
		Dialog.m_Answer += L'\0';
		plat_file_choice Choice = {};
		Choice.filter_name = "Plonkvale Maps";
		Choice.filter_pattern = "*.map";
		Choice.title = "Select a plonkvale map to recovery images...";
		std::vector<std::string> Paths = {"kept"};
		plat_faults Faults;
		std::string NoDialog;
		bool Chosen = win32_internal::dialog_answer(FakeShow, &Dialog, Choice, &Paths, &Faults, &NoDialog) == PLAT_CHOICE_MADE;
		std::string Out;
		for(const std::string &Path : Paths)
			Out += Path + "\n";
		Out += "chosen " + std::to_string(Chosen) + ", shown " + std::to_string(Dialog.m_Shown) + "\n";
		fwrite(Out.data(), 1, Out.size(), stdout);
		return 0;
	}
	fprintf(stderr, "usage: platform_probe code-page | windows-1252 | conversions | dialog COUNT | classic-dialog FOLDER\n");
	return 2;
}
