// A Windows program that asks the platform unit what the tests cannot see
// from outside the tool:
//   platform_probe code-page        the user's ANSI code page, from the locale
//   platform_probe dialog COUNT     the file dialog's answer for COUNT chosen
//                                   files, the dialog stood in for: it asks for
//                                   a larger buffer until the answer fits, as
//                                   GetOpenFileNameW does. Prints each path and
//                                   how often the dialog was shown.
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

} // namespace

int main(int argc, char **argv)
{
	if(argc == 2 && strcmp(argv[1], "code-page") == 0)
	{
		DWORD CodePage = 0;
		GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
			reinterpret_cast<LPWSTR>(&CodePage), sizeof(CodePage) / sizeof(wchar_t));
		printf("%lu\n", static_cast<unsigned long>(CodePage));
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
	fprintf(stderr, "usage: platform_probe code-page | dialog COUNT\n");
	return 2;
}
