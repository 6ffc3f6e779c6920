// The choice of the Extracted folder: beside the program when it can be made
// and written there, otherwise in the user's data folder, and the one line on
// standard error that says so.
#include <pictorake/output_folder.h>
#include <platform/files.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// One case of the places the user data folder comes from: XDG_DATA_HOME and
// HOME, each unset when empty, and what the test expects of them.
struct CHomeCase
{
	const char *m_pName;
	std::optional<std::string> m_XdgDataHome;
	std::optional<std::string> m_Home;
	std::string m_Expected;
};

// Sets environment variables for one test and puts the old values back.
class CEnvironment
{
	std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;

public:
	CEnvironment() = default;
	// XDG_DATA_HOME and HOME as the case has them.
	explicit CEnvironment(const CHomeCase &Case)
	{
		Set("XDG_DATA_HOME", Case.m_XdgDataHome);
		Set("HOME", Case.m_Home);
	}
	CEnvironment(const CEnvironment &) = delete;
	CEnvironment &operator=(const CEnvironment &) = delete;

	void Set(const std::string &Name, const std::optional<std::string> &Value)
	{
		const char *pOld = getenv(Name.c_str());
		m_Saved.emplace_back(Name, pOld ? std::optional<std::string>(pOld) : std::nullopt);
		if(Value)
			setenv(Name.c_str(), Value->c_str(), 1);
		else
			unsetenv(Name.c_str());
	}
	~CEnvironment()
	{
		for(auto It = m_Saved.rbegin(); It != m_Saved.rend(); ++It)
		{
			if(It->second)
				setenv(It->first.c_str(), It->second->c_str(), 1);
			else
				unsetenv(It->first.c_str());
		}
	}
};

struct CChoice
{
	std::string m_Folder;
	std::string m_Messages;
	std::string m_Out;
};

// What `Choose` returns and writes, standard output and the message lines.
template<typename F>
CChoice Capture(F Choose)
{
	CChoice Choice;
	testing::internal::CaptureStdout();
	Choice.m_Folder = Choose(&Choice.m_Messages);
	Choice.m_Out = testing::internal::GetCapturedStdout();
	return Choice;
}

// The home folder that the account's entry names, or empty.
std::string AccountHome()
{
	const struct passwd *pEntry = getpwuid(getuid());
	return pEntry && pEntry->pw_dir && pEntry->pw_dir[0] == '/' ? pEntry->pw_dir : "";
}

// A user id that no account's entry names, for a run whose home folder is
// unknown whatever HOME says.
uid_t UnknownUid()
{
	uid_t Uid = 60000;
	while(getpwuid(Uid))
		Uid++;
	return Uid;
}

// Runs `Body` in a child process of a user that no account names (so only
// root can) and hands back the choice it made; nullopt where that cannot be
// done. The child cannot write the test's folders: what it looks at must be
// open to all.
template<typename F>
std::optional<CChoice> ChooseAsUnknownUser(F Body)
{
	if(geteuid() != 0)
		return std::nullopt;
	int aPipe[2];
	if(pipe(aPipe) != 0)
		return std::nullopt;
	const uid_t Uid = UnknownUid();
	pid_t Child = fork();
	if(Child == 0)
	{
		close(aPipe[0]);
		std::string Text;
		if(setgid(Uid) == 0 && setuid(Uid) == 0)
		{
			std::string Messages;
			std::string Folder = Body(&Messages);
			Text = Folder + '\0' + Messages;
		}
		ssize_t Written = write(aPipe[1], Text.data(), Text.size());
		_exit(Written == ssize_t(Text.size()) && !Text.empty() ? 0 : 1);
	}
	close(aPipe[1]);
	std::string Text;
	char aBuffer[4096];
	for(ssize_t Got; (Got = read(aPipe[0], aBuffer, sizeof(aBuffer))) > 0;)
		Text.append(aBuffer, size_t(Got));
	close(aPipe[0]);
	int Status = 0;
	if(Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
		return std::nullopt;
	CChoice Choice;
	Choice.m_Folder = Text.substr(0, Text.find('\0'));
	Choice.m_Messages = Text.substr(Text.find('\0') + 1);
	return Choice;
}

CChoice Choose(const std::string &ProgramFolder)
{
	return Capture([&](std::string *pMessages) { return output_extracted_folder(ProgramFolder, pMessages); });
}

CChoice ChooseInstalled()
{
	return Capture([](std::string *pMessages) { return output_installed_extracted_folder(pMessages); });
}

// Names left in a folder, so that a probe file that stayed behind is seen.
std::vector<std::string> Entries(const std::string &Folder)
{
	std::vector<std::string> Names;
	std::error_code Error;
	for(const fs::directory_entry &Entry : fs::directory_iterator(Folder, Error))
		Names.push_back(Entry.path().filename().string());
	return Names;
}

} // namespace

TEST(UserDataFolder, FollowsTheBaseDirectoryRules)
{
	const std::string Account = AccountHome();
	const std::string AccountFolder = Account.empty() ? "" : (Account.back() == '/' ? Account : Account + "/") + ".local/share/pictorake/";
	// The user data folder each gives.
	const CHomeCase aCases[] = {
		{"xdg data home", "/data/me", "/home/me", "/data/me/pictorake/"},
		{"xdg data home with a trailing slash", "/data/me/", "/home/me", "/data/me/pictorake/"},
		{"relative xdg data home is ignored", "data", "/home/me", "/home/me/.local/share/pictorake/"},
		{"empty xdg data home is ignored", "", "/home/me", "/home/me/.local/share/pictorake/"},
		{"home only", std::nullopt, "/home/me", "/home/me/.local/share/pictorake/"},
		{"home with a trailing slash", std::nullopt, "/home/me/", "/home/me/.local/share/pictorake/"},
		// Without a usable HOME, the account's home folder.
		{"relative home", std::nullopt, "me", AccountFolder},
		{"empty home", std::nullopt, "", AccountFolder},
		{"nothing", std::nullopt, std::nullopt, AccountFolder},
	};
	for(const CHomeCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CEnvironment Environment(Case);
		EXPECT_EQ(plat_user_data_folder(), Case.m_Expected);
	}
	// And for an account without an entry, none.
	CEnvironment Environment(CHomeCase{"nothing", std::nullopt, std::nullopt, ""});
	const std::optional<CChoice> Unknown = ChooseAsUnknownUser([](std::string *) { return plat_user_data_folder(); });
	if(Unknown)
	{
		EXPECT_EQ(Unknown->m_Folder, "") << "a user that no account names";
	}
}

TEST(OutputFolder, WritableProgramFolderHoldsExtracted)
{
	CTempFolder Temp;
	fs::create_directory(Temp.Path("prog"));
	CEnvironment Environment;
	Environment.Set("XDG_DATA_HOME", Temp.Path("data"));

	// Made the first time, reused the second, its files kept.
	for(int Round = 0; Round < 2; Round++)
	{
		SCOPED_TRACE(Round);
		CChoice Choice = Choose(Temp.Path("prog") + "/");
		EXPECT_EQ(Choice.m_Folder, Temp.Path("prog/Extracted") + "/");
		EXPECT_EQ(Choice.m_Messages, "");
		EXPECT_EQ(Choice.m_Out, "");
		EXPECT_TRUE(fs::is_directory(Temp.Path("prog/Extracted")));
		EXPECT_FALSE(fs::exists(Temp.Path("data")));
		if(Round == 0)
			Temp.Write("prog/Extracted/kept.txt", std::string("kept"));
		EXPECT_EQ(Entries(Temp.Path("prog/Extracted")), std::vector<std::string>{"kept.txt"});
	}
}

TEST(OutputFolder, UnusableProgramFolderSendsThePicturesToTheUserFolder)
{
	struct CCase
	{
		const char *m_pName;
		bool m_NeedsPermissions; // root writes through permission bits
		void (*m_pBlock)(const std::string &ProgramFolder);
		int m_Error;
	};
	const CCase aCases[] = {
		{"a file named Extracted", false,
			[](const std::string &Folder) {
				FILE *pFile = fopen((Folder + "/Extracted").c_str(), "w");
				ASSERT_NE(pFile, nullptr);
				fclose(pFile);
			},
			ENOTDIR},
		{"a read-only program folder", true,
			[](const std::string &Folder) { fs::permissions(Folder, fs::perms::owner_read | fs::perms::owner_exec); },
			EACCES},
		{"a read-only Extracted", true,
			[](const std::string &Folder) {
				fs::create_directory(Folder + "/Extracted");
				fs::permissions(Folder + "/Extracted", fs::perms::owner_read | fs::perms::owner_exec);
			},
			EACCES},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CTempFolder Temp;
		std::string Program = Temp.Path("prog");
		fs::create_directory(Program);
		Case.m_pBlock(Program);
		if(Case.m_NeedsPermissions && geteuid() == 0)
		{
			std::error_code Error;
			fs::permissions(Program, fs::perms::owner_all, Error);
			fs::permissions(Program + "/Extracted", fs::perms::owner_all, Error);
			continue;
		}
		// Three missing parents below the data home.
		CEnvironment Environment;
		Environment.Set("XDG_DATA_HOME", Temp.Path("home/.local/share"));
		Environment.Set("HOME", Temp.Path("elsewhere"));

		CChoice Choice = Choose(Program + "/");
		std::string Fallback = Temp.Path("home/.local/share/pictorake/Extracted");
		EXPECT_EQ(Choice.m_Folder, Fallback + "/");
		EXPECT_EQ(Choice.m_Messages,
			"pictorake: cannot write " + Program + "/Extracted: " + strerror(Case.m_Error) +
				"; the pictures go to " + Fallback + "\n");
		EXPECT_EQ(Choice.m_Out, "");
		EXPECT_TRUE(fs::is_directory(Fallback));
		EXPECT_TRUE(Entries(Fallback).empty());
		EXPECT_FALSE(fs::exists(Temp.Path("elsewhere")));

		std::error_code Error;
		fs::permissions(Program, fs::perms::owner_all, Error);
		fs::permissions(Program + "/Extracted", fs::perms::owner_all, Error);
	}
}

TEST(OutputFolder, FallsBackToHomeWithoutADataHome)
{
	CTempFolder Temp;
	Temp.Write("Extracted", std::string("a file"));
	fs::create_directory(Temp.Path("home"));
	CEnvironment Environment;
	Environment.Set("XDG_DATA_HOME", std::nullopt);
	Environment.Set("HOME", Temp.Path("home"));

	CChoice Choice = Choose(Temp.Path(""));
	EXPECT_EQ(Choice.m_Folder, Temp.Path("home/.local/share/pictorake/Extracted") + "/");
	EXPECT_TRUE(fs::is_directory(Temp.Path("home/.local/share/pictorake/Extracted")));
}

TEST(OutputFolder, FailsWithBothReasonsWhenNeitherServes)
{
	CTempFolder Temp;
	fs::create_directory(Temp.Path("prog"));
	Temp.Write("prog/Extracted", std::string("a file"));
	Temp.Write("blocked", std::string("a file where the data home's parent should be"));

	// What the line says after the program folder's reason.
	const CHomeCase aCases[] = {
		{"user folder below a file", Temp.Path("blocked/share"), std::nullopt,
			std::string(", nor ") + Temp.Path("blocked/share/pictorake/Extracted") + ": " + strerror(ENOTDIR)},
		{"no user folder", std::nullopt, std::nullopt, ", and no user data folder is known"},
	};
	// Open to the user that no account names.
	chmod(Temp.Path("").c_str(), 0755);
	chmod(Temp.Path("prog").c_str(), 0755);
	for(const CHomeCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CEnvironment Environment(Case);
		// Without HOME only an account without an entry has no folder at all.
		std::optional<CChoice> Made;
		if(Case.m_XdgDataHome || Case.m_Home)
			Made = Choose(Temp.Path("prog") + "/");
		else
			Made = ChooseAsUnknownUser([&Temp](std::string *pMessages) { return output_extracted_folder(Temp.Path("prog") + "/", pMessages); });
		if(!Made)
			continue;
		const CChoice &Choice = *Made;
		EXPECT_EQ(Choice.m_Folder, "");
		EXPECT_EQ(Choice.m_Messages,
			"pictorake: cannot write " + Temp.Path("prog/Extracted") + ": " + strerror(ENOTDIR) + Case.m_Expected + "\n");
		EXPECT_EQ(Choice.m_Out, "");
	}
	EXPECT_EQ(Temp.Read("blocked"), "a file where the data home's parent should be");
}

TEST(OutputFolder, ControlBytesInTheShownPathsAreMasked)
{
	CTempFolder Temp;
	// C0, DEL and C1 controls, and text whose UTF-8 holds bytes 0x80 to 0x9F.
	const std::string Name = "pro\033]0;x\007\x7f\xc2\x9b\x9d\xc3\x80g";
	std::string Program = Temp.Path(Name);
	fs::create_directory(Program);
	Temp.Write(Name + "/Extracted", std::string("a file"));
	CEnvironment Environment;
	Environment.Set("XDG_DATA_HOME", Temp.Path("data"));

	CChoice Choice = Choose(Program + "/");
	EXPECT_EQ(Choice.m_Folder, Temp.Path("data/pictorake/Extracted") + "/");
	EXPECT_EQ(Choice.m_Messages,
		"pictorake: cannot write " + Temp.Path("pro?]0;x????\xc3\x80g") + "/Extracted: " + strerror(ENOTDIR) +
			"; the pictures go to " + Temp.Path("data/pictorake/Extracted") + "\n");
}

// The installed program's choice knows no program folder: the user's data
// folder, its missing parents made, and not a word about it.
TEST(OutputFolder, InstalledUsesTheUserFolderSilently)
{
	CTempFolder Temp;
	fs::create_directory(Temp.Path("home"));
	const CHomeCase aCases[] = {
		{"data home three levels deep", Temp.Path("deep/er/data"), Temp.Path("home"), Temp.Path("deep/er/data/pictorake/Extracted/")},
		{"home only", std::nullopt, Temp.Path("home"), Temp.Path("home/.local/share/pictorake/Extracted/")},
	};
	for(const CHomeCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CEnvironment Environment(Case);
		// Made the first time, reused the second.
		for(int Round = 0; Round < 2; Round++)
		{
			CChoice Choice = ChooseInstalled();
			EXPECT_EQ(Choice.m_Folder, Case.m_Expected);
			EXPECT_EQ(Choice.m_Messages, "");
			EXPECT_EQ(Choice.m_Out, "");
			EXPECT_TRUE(fs::is_directory(Case.m_Expected));
			EXPECT_TRUE(Entries(Case.m_Expected).empty());
		}
	}
}

TEST(OutputFolder, InstalledSaysWhyTheUserFolderCannotServe)
{
	CTempFolder Temp;
	Temp.Write("blocked", std::string("a file where the data home should be"));
	const CHomeCase aCases[] = {
		{"data home below a file", Temp.Path("blocked/share"), std::nullopt,
			"pictorake: cannot write " + Temp.Path("blocked/share/pictorake/Extracted") + ": " + strerror(ENOTDIR) + "\n"},
		{"no user folder", std::nullopt, std::nullopt, "pictorake: no user data folder is known to receive the pictures\n"},
	};
	for(const CHomeCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CEnvironment Environment(Case);
		// Without HOME only an account without an entry has no folder at all.
		std::optional<CChoice> Made;
		if(Case.m_XdgDataHome || Case.m_Home)
			Made = ChooseInstalled();
		else
			Made = ChooseAsUnknownUser([](std::string *pMessages) { return output_installed_extracted_folder(pMessages); });
		if(!Made)
			continue;
		const CChoice &Choice = *Made;
		EXPECT_EQ(Choice.m_Folder, "");
		EXPECT_EQ(Choice.m_Messages, Case.m_Expected);
		EXPECT_EQ(Choice.m_Out, "");
	}
	EXPECT_EQ(Temp.Read("blocked"), "a file where the data home should be");
}

// The line that names the pictures' folder: without its trailing separator,
// control bytes shown as '?'.
TEST(OutputFolder, PicturesFolderLine)
{
	const struct
	{
		std::string m_Folder;
		std::string m_Line;
	} aCases[] = {
		{"/home/ann/.local/share/pictorake/Extracted/", "pictorake: the pictures are in /home/ann/.local/share/pictorake/Extracted\n"},
		{"/srv/Extracted/castle", "pictorake: the pictures are in /srv/Extracted/castle\n"},
		{"/srv/Extracted/e\033]0;x\007vil", "pictorake: the pictures are in /srv/Extracted/e?]0;x?vil\n"},
	};
	for(const auto &Case : aCases)
	{
		SCOPED_TRACE(Case.m_Line);
		CChoice Choice = Capture([&](std::string *pMessages) {
			output_report_pictures_folder(Case.m_Folder, pMessages);
			return std::string();
		});
		EXPECT_EQ(Choice.m_Messages, Case.m_Line);
		EXPECT_EQ(Choice.m_Out, "");
	}
}

// When the user's folder cannot be made, the reason is that of the first
// folder on its way that fails ("Permission denied" on a parent the user may
// not write), not the "No such file or directory" of the folders below it.
// Run as a user who is not root (root passes every permission), in a child.
TEST(OutputFolder, FallbackReasonIsTheFirstFailingFolders)
{
	CTempFolder Temp;
	ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
	fs::create_directory(Temp.Path("prog"));
	Temp.Write("prog/Extracted", std::string("a file"));
	fs::create_directory(Temp.Path("locked"));
	ASSERT_EQ(chmod(Temp.Path("locked").c_str(), 0555), 0);

	int aPipe[2];
	ASSERT_EQ(pipe(aPipe), 0);
	pid_t Child = fork();
	ASSERT_GE(Child, 0);
	if(Child == 0)
	{
		close(aPipe[0]);
		if(geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(2);
		unsetenv("XDG_DATA_HOME");
		setenv("HOME", Temp.Path("locked/home").c_str(), 1);
		std::string Lines;
		std::string Folder = output_extracted_folder(Temp.Path("prog") + "/", &Lines);
		std::string Messages = Folder + "|" + Lines;
		_exit(write(aPipe[1], Messages.data(), Messages.size()) == ssize_t(Messages.size()) ? 0 : 3);
	}
	close(aPipe[1]);
	std::string Messages;
	char aBuffer[4096];
	ssize_t Got;
	while((Got = read(aPipe[0], aBuffer, sizeof(aBuffer))) > 0)
		Messages.append(aBuffer, size_t(Got));
	close(aPipe[0]);
	int Status = 0;
	ASSERT_EQ(waitpid(Child, &Status, 0), Child);
	ASSERT_TRUE(WIFEXITED(Status));
	ASSERT_EQ(WEXITSTATUS(Status), 0);
	EXPECT_EQ(Messages,
		"|pictorake: cannot write " + Temp.Path("prog/Extracted") + ": " + strerror(ENOTDIR) + ", nor " +
			Temp.Path("locked/home/.local/share/pictorake/Extracted") + ": " + strerror(EACCES) + "\n");
	EXPECT_FALSE(fs::exists(Temp.Path("locked/home")));
}
