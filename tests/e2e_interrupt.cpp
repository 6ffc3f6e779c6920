// End-to-end tests of runs that are cut short or held in: a signal while a
// PNG is being written, temporary files left by runs that are gone, and a
// file-size limit.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char TEMP_PREFIX[] = ".pictorake-";

bool IsTemporaryName(const std::string &Name)
{
	return Name.rfind(TEMP_PREFIX, 0) == 0 || Name.find("/" + std::string(TEMP_PREFIX)) != std::string::npos;
}

std::vector<std::string> TemporaryFiles(const std::string &Folder)
{
	std::vector<std::string> vFound;
	for(const std::string &Entry : test_list_tree(Folder))
	{
		if(IsTemporaryName(Entry))
			vFound.push_back(Entry);
	}
	return vFound;
}

// A pid that was alive a moment ago and is not any more.
pid_t DeadPid()
{
	pid_t Pid = fork();
	if(Pid == 0)
		_exit(0);
	int Status;
	waitpid(Pid, &Status, 0);
	return Pid;
}

std::string TempName(pid_t Pid, int Counter)
{
	return std::string(TEMP_PREFIX) + std::to_string(Pid) + "-" + std::to_string(Counter) + ".tmp";
}

// Starts the program in the map folder with standard output and error into
// files in `LogFolder` (SIGINT, SIGTERM and SIGHUP at their defaults).
CStartedProcess StartProgram(const CSandbox &Box, const std::vector<std::string> &Args, const std::string &LogFolder)
{
	CRunOptions Options;
	Options.m_OutFile = LogFolder + "/out";
	Options.m_ErrFile = LogFolder + "/err";
	return Box.Start(Args, Options);
}

const unsigned BIG_SIDE = 2048;

struct CBigMap
{
	CTempFolder m_Folder;
	std::vector<CPicture> m_vPictures;
	std::string m_Path;

	CBigMap()
	{
		CMapWriter Writer;
		for(unsigned i = 0; i < 3; i++)
		{
			m_vPictures.push_back(e2e_picture("big" + std::to_string(i), BIG_SIDE, BIG_SIDE, 40 + i));
			Writer.AddEmbeddedImage(m_vPictures.back().m_Name, BIG_SIDE, BIG_SIDE, m_vPictures.back().m_Rgba);
		}
		m_Path = m_Folder / "big.map";
		EXPECT_TRUE(Writer.Save(m_Path));
	}
};

const std::string OLDER_PNG = "an older PNG of this name";

} // namespace

// Each of the signals that end a run from the console, sent while a PNG is
// being written: the temporary file goes, the older PNG of that name stays,
// and the program ends by that very signal.
TEST(E2eInterrupt, SignalDuringAWrite)
{
	CBigMap Map;
	for(int Sig : {SIGINT, SIGTERM, SIGHUP})
	{
		SCOPED_TRACE(strsignal(Sig));
		bool Caught = false;
		// The signal must land while the temporary file exists; a run in which
		// the test came too late is done again.
		for(int Attempt = 0; Attempt < 5 && !Caught; Attempt++)
		{
			CSandbox Box;
			const std::string Folder = Box.Extracted("big");
			ASSERT_TRUE(test_make_folders(Folder));
			for(const CPicture &Pic : Map.m_vPictures)
				ASSERT_TRUE(test_write_file(Folder + "/" + Pic.m_Name + ".png", OLDER_PNG));
			int Watch = inotify_init1(IN_CLOEXEC);
			ASSERT_GE(Watch, 0);
			ASSERT_GE(inotify_add_watch(Watch, Folder.c_str(), IN_CREATE), 0);

			CStartedProcess Run = StartProgram(Box, {Map.m_Path}, Box.m_Root.Path());
			const pid_t Pid = Run.m_Pid;
			ASSERT_GT(Pid, 0);
			bool Done = false;
			while(!Done && !Caught)
			{
				struct pollfd Poll = {Watch, POLLIN, 0};
				// A safety bound only: the run takes well under a second.
				if(poll(&Poll, 1, 120000) <= 0)
					break;
				alignas(struct inotify_event) char aBuffer[4096];
				ssize_t Got = read(Watch, aBuffer, sizeof(aBuffer));
				for(ssize_t At = 0; Got > 0 && At < Got && !Caught;)
				{
					const struct inotify_event *pEvent = reinterpret_cast<const struct inotify_event *>(aBuffer + At);
					At += ssize_t(sizeof(struct inotify_event) + pEvent->len);
					std::string Name = pEvent->len ? pEvent->name : "";
					if(Name.rfind(TEMP_PREFIX, 0) != 0)
						continue;
					// Held still, the program cannot finish the file while the
					// test looks.
					kill(Pid, SIGSTOP);
					siginfo_t Stopped;
					waitid(P_PID, id_t(Pid), &Stopped, WSTOPPED | WEXITED | WNOWAIT);
					if(test_exists(Folder + "/" + Name))
					{
						kill(Pid, Sig);
						Caught = true;
					}
					kill(Pid, SIGCONT);
				}
				if(Got <= 0)
					Done = true;
				// The run may have ended without the test catching a file.
				if(!Caught && test_process_ended(Run))
					Done = true;
			}
			close(Watch);
			CProcessResult Result = test_wait_process(Run);
			if(!Caught)
				continue;
			ASSERT_NE(Result.m_Signal, 0) << "exit status " << Result.m_ExitStatus;
			EXPECT_EQ(Result.m_Signal, Sig);
			EXPECT_EQ(TemporaryFiles(Box.Extracted()), std::vector<std::string>{});
			// Every image is whole or keeps its older file, the interrupted
			// one among the latter. On one thread the images are written in
			// order, so those after the interrupted one keep theirs too.
			const char *pThreads = getenv("PICTORAKE_THREADS");
			const bool InOrder = pThreads && std::string(pThreads) == "1";
			int Older = 0;
			for(const CPicture &Pic : Map.m_vPictures)
			{
				SCOPED_TRACE(Pic.m_Name);
				std::string Path = Folder + "/" + Pic.m_Name + ".png";
				if(test_read_file(Path) == OLDER_PNG)
					Older++;
				else
				{
					if(InOrder)
					{
						EXPECT_EQ(Older, 0) << "an image after the interrupted one was written";
					}
					e2e_expect_picture(Path, Pic);
				}
			}
			EXPECT_GE(Older, 1);
		}
		EXPECT_TRUE(Caught) << "no run was caught during a write";
	}
}

// Temporary files in the output folder from other writers: one whose process
// is gone goes at the first write into that folder; those of a live process,
// of a dead pid whose file someone still holds locked (a writer in another
// pid namespace), and names that are not ours stay.
TEST(E2eInterrupt, StaleTemporaryFiles)
{
	CSandbox Box;
	const CPicture Pic = e2e_picture("tile", 5, 4, 7);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
	const std::string Folder = Box.Extracted("castle");
	ASSERT_TRUE(test_make_folders(Folder));

	const std::string Dead = TempName(DeadPid(), 0);
	const std::string Live = TempName(getpid(), 3);
	const std::string DeadButLocked = TempName(DeadPid(), 1);
	const std::vector<std::string> vNotOurs = {".pictorake-x-1.tmp", ".pictorake-1.tmp", ".pictorake-1-2.png", "pictorake-1-2.tmp"};
	for(const std::string &Name : std::vector<std::string>{Dead, Live, DeadButLocked})
		ASSERT_TRUE(test_write_file(Folder + "/" + Name, std::string("cut")));
	for(const std::string &Name : vNotOurs)
		ASSERT_TRUE(test_write_file(Folder + "/" + Name, std::string("not ours")));
	int Locked = open((Folder + "/" + DeadButLocked).c_str(), O_RDONLY);
	ASSERT_GE(Locked, 0);
	ASSERT_EQ(flock(Locked, LOCK_EX), 0);

	CProcessResult Result = Box.Run({"castle.map"});
	close(Locked);

	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	std::vector<std::string> vExpected = {"castle/", "castle/tile.png", "castle/" + Live, "castle/" + DeadButLocked};
	for(const std::string &Name : vNotOurs)
		vExpected.push_back("castle/" + Name);
	std::sort(vExpected.begin(), vExpected.end());
	EXPECT_EQ(test_list_tree(Box.Extracted()), vExpected);
	e2e_expect_picture(Folder + "/tile.png", Pic);
}

// A map that yields nothing removes its empty output folder even when a run
// that is gone left a temporary file in it; a live writer's file keeps it.
TEST(E2eInterrupt, StaleTemporaryFileAndTheEmptyFolder)
{
	struct CCase
	{
		const char *m_pName;
		bool m_WriterAlive;
	};
	const CCase aCases[] = {
		{"writer gone", false},
		{"writer alive", true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CSandbox Box;
		CMapWriter Writer;
		Writer.AddExternalImage("sky");
		ASSERT_TRUE(Writer.Save(Box.Map("clouds.map")));
		ASSERT_TRUE(test_make_folders(Box.Extracted("clouds")));
		const std::string Temp = TempName(Case.m_WriterAlive ? getpid() : DeadPid(), 0);
		ASSERT_TRUE(test_write_file(Box.Extracted("clouds/" + Temp), std::string("cut")));

		CProcessResult Result = Box.Run({"clouds.map"});

		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("clouds.map") + console_founded(1) + console_external_line("sky") +
						console_not_found("clouds"));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(test_list_tree(Box.Extracted()),
			Case.m_WriterAlive ? (std::vector<std::string>{"clouds/", "clouds/" + Temp}) : std::vector<std::string>{});
	}
}

// Under a file-size limit (ulimit -f 100) with SIGXFSZ at its default, the
// image too large for it fails, leaves nothing behind, and the run goes on
// with the next image and the next map.
TEST(E2eInterrupt, FileSizeLimit)
{
	CSandbox Box;
	const CPicture Small = e2e_picture("small", 16, 16, 1);
	const CPicture Large = e2e_picture("large", 256, 256, 2); // about 256 KiB of PNG
	const CPicture After = e2e_picture("after", 8, 8, 3);
	CMapWriter First, Second;
	for(const CPicture *pPic : {&Small, &Large, &After})
		First.AddEmbeddedImage(pPic->m_Name, pPic->m_Width, pPic->m_Height, pPic->m_Rgba);
	Second.AddEmbeddedImage(After.m_Name, After.m_Width, After.m_Height, After.m_Rgba);
	ASSERT_TRUE(First.Save(Box.Map("limited.map")));
	ASSERT_TRUE(Second.Save(Box.Map("next.map")));
	ASSERT_TRUE(test_make_folders(Box.Extracted("limited")));
	ASSERT_TRUE(test_write_file(Box.Extracted("limited/large.png"), OLDER_PNG));

	CRunOptions Options;
	Options.m_FileSizeLimit = 100 * 1024;
	Options.m_KeepFileSizeSignal = true;
	CProcessResult Result = Box.Run({"limited.map", "next.map"}, Options);

	EXPECT_EQ(Result.m_Signal, 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("limited.map") + console_founded(3) + console_embedded_line("small", true) +
					console_embedded_line("large", false) + console_embedded_line("after", true) + console_error_text(1, "limited") +
					console_announcement("next.map") + console_founded(1) + console_embedded_line("after", true));
	// The box's line, after any line that explains the failure, and the
	// folder of the pictures, since no browser shows them.
	const std::string BoxLine = console_error_line(1, "limited") + console_pictures_line(Box.Extracted());
	ASSERT_GE(Result.m_Err.size(), BoxLine.size());
	EXPECT_EQ(Result.m_Err.substr(Result.m_Err.size() - BoxLine.size()), BoxLine);
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"limited/", "limited/after.png", "limited/large.png",
							  "limited/small.png", "next/", "next/after.png"}));
	EXPECT_EQ(test_read_file(Box.Extracted("limited/large.png")), OLDER_PNG);
	e2e_expect_picture(Box.Extracted("limited/small.png"), Small);
	e2e_expect_picture(Box.Extracted("limited/after.png"), After);
	e2e_expect_picture(Box.Extracted("next/after.png"), After);
}
