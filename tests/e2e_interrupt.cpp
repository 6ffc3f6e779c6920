// End-to-end tests of runs that are cut short or held in: a signal while a
// PNG is being written (to a run that is pid 1 of its own pid namespace too)
// or while Extracted is probed, temporary files left by runs that are gone, a
// file-size limit, and too few file descriptors.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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

// Dates the file `Seconds` back.
bool SetAge(const std::string &Path, int Seconds)
{
	struct timespec aTimes[2];
	clock_gettime(CLOCK_REALTIME, &aTimes[0]);
	aTimes[0].tv_sec -= Seconds;
	aTimes[1] = aTimes[0];
	return utimensat(AT_FDCWD, Path.c_str(), aTimes, 0) == 0;
}

// The run of `Spec` as `unshare --pid --fork` starts it: as pid 1 of a pid
// namespace of its own, as a run in a container is.
CProcessSpec InOwnPidNamespace(CProcessSpec Spec)
{
	Spec.m_Program = "/usr/bin/unshare";
	Spec.m_Argv.insert(Spec.m_Argv.begin(), {"unshare", "--pid", "--fork"});
	return Spec;
}

// Runs the program in the map folder as pid 1 of a pid namespace of its own.
CProcessResult RunInOwnPidNamespace(const CSandbox &Box, const std::vector<std::string> &Args)
{
	CRunOptions Options;
	Options.m_Cwd = Box.m_MapFolder;
	Options.m_FakeBin = Box.m_FakeBin;
	return test_run_process(InOwnPidNamespace(e2e_run_spec(Box.m_Program, Args, Options)));
}

bool PidNamespacesAllowed()
{
	CProcessSpec Spec;
	Spec.m_Program = "/usr/bin/unshare";
	Spec.m_Argv = {"unshare", "--pid", "--fork", "/bin/sh", "-c", "test $$ = 1"};
	return access(Spec.m_Program.c_str(), X_OK) == 0 && test_run_process(Spec).m_ExitStatus == 0;
}

// The pid (in ours) of the one child of `Parent`, once it has one; -1 when
// it has none, or more than one.
pid_t OnlyChild(pid_t Parent)
{
	std::string Children = test_read_file("/proc/" + std::to_string(Parent) + "/task/" + std::to_string(Parent) + "/children");
	char *pEnd = nullptr;
	long Child = strtol(Children.c_str(), &pEnd, 10);
	if(pEnd == Children.c_str() || Child <= 0 || std::string(pEnd).find_first_not_of(" \n") != std::string::npos)
		return -1;
	return pid_t(Child);
}

// Whether the process `Pid` (not a child of ours) is stopped, or gone.
bool StoppedOrGone(pid_t Pid)
{
	const std::string Stat = test_read_file("/proc/" + std::to_string(Pid) + "/stat");
	// The state follows the command's name, which ends at the last ')'.
	const size_t Close = Stat.rfind(')');
	return Close == std::string::npos || Close + 2 >= Stat.size() || Stat[Close + 2] == 'T' || Stat[Close + 2] == 't' || Stat[Close + 2] == 'Z';
}

} // namespace

// Each signal that ends a run by default, sent while a PNG is being written:
// those from the console, a CPU-time limit (SIGXCPU), the user's and the
// timers' signals, a real-time one. The temporary file goes, the older PNG of
// that name stays, and the program ends by that very signal. And the
// console's signals to a run that is pid 1 of a pid namespace of its own (as
// in a container), which a signal it raises at its default action would not
// end: it ends with the status a shell gives a run the signal ended, 128 and
// the signal's number, which unshare passes on.
TEST(E2eInterrupt, SignalDuringAWrite)
{
	struct CCase
	{
		int m_Sig;
		bool m_OwnNamespace;
	};
	std::vector<CCase> vCases;
	for(int Sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGRTMIN + 1})
		vCases.push_back({Sig, false});
	// The program as pid 1 is found as unshare's child, which the system
	// lists where it keeps a process's children in /proc.
	const std::string Self = std::to_string(getpid());
	if(PidNamespacesAllowed() && test_exists("/proc/" + Self + "/task/" + Self + "/children"))
	{
		for(int Sig : {SIGTERM, SIGINT, SIGHUP})
			vCases.push_back({Sig, true});
	}
	else
		std::printf("pid namespaces are not allowed here, or /proc lists no children: the runs as pid 1 are skipped\n");
	CBigMap Map;
	for(const CCase &Case : vCases)
	{
		const int Sig = Case.m_Sig;
		SCOPED_TRACE(std::string(strsignal(Sig)) + (Case.m_OwnNamespace ? ", as pid 1 of its own pid namespace" : ""));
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

			CStartedProcess Run;
			if(Case.m_OwnNamespace)
			{
				// Started as Box.Start starts it, then by unshare, whose one
				// child is the program.
				CRunOptions Options;
				Options.m_Cwd = Box.m_MapFolder;
				Options.m_FakeBin = Box.m_FakeBin;
				Options.m_OutFile = Box.m_Root / "out";
				Options.m_ErrFile = Box.m_Root / "err";
				if(const char *pThreads = getenv("PICTORAKE_THREADS"))
					Options.m_ExtraEnv.push_back(std::string("PICTORAKE_THREADS=") + pThreads);
				Run = test_start_process(InOwnPidNamespace(e2e_run_spec(Box.m_Program, {Map.m_Path}, Options)));
			}
			else
				Run = StartProgram(Box, {Map.m_Path}, Box.m_Root.Path());
			ASSERT_GT(Run.m_Pid, 0);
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
					// A file of the program's: it has been started by now.
					const pid_t Pid = Case.m_OwnNamespace ? OnlyChild(Run.m_Pid) : Run.m_Pid;
					if(Pid <= 0)
						continue;
					// Held still, the program cannot finish the file while the
					// test looks.
					kill(Pid, SIGSTOP);
					if(Case.m_OwnNamespace)
					{
						// Not a child of ours: its state is read. A safety
						// bound only; a stop takes effect at once.
						for(int Waited = 0; !StoppedOrGone(Pid) && Waited < 30000; Waited++)
							usleep(1000);
					}
					else
					{
						siginfo_t Stopped;
						waitid(P_PID, id_t(Pid), &Stopped, WSTOPPED | WEXITED | WNOWAIT);
					}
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
			if(Case.m_OwnNamespace)
			{
				EXPECT_EQ(Result.m_Signal, 0);
				EXPECT_EQ(Result.m_ExitStatus, 128 + Sig);
			}
			else
			{
				ASSERT_NE(Result.m_Signal, 0) << "exit status " << Result.m_ExitStatus;
				EXPECT_EQ(Result.m_Signal, Sig);
			}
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

// Temporary files in the output folder from other writers, told apart by
// their lock and their age alone: one whose lock is free and that is a minute
// old goes at the first write into that folder, whatever pid its name holds (a
// live one, the host's pid 1, a dead one: pids repeat across pid namespaces);
// one whose lock is held stays however old, and so does one just made (its
// writer takes the lock right after making it), and names that are not ours.
// Once run as usual, and once as pid 1 of a pid namespace of its own, where
// the stale file of a killed pid 1 of another namespace bears its own pid.
TEST(E2eInterrupt, StaleTemporaryFiles)
{
	for(bool OwnNamespace : {false, true})
	{
		SCOPED_TRACE(OwnNamespace ? "pid 1 of its own namespace" : "the test's pid namespace");
		if(OwnNamespace && !PidNamespacesAllowed())
		{
			std::printf("pid namespaces are not allowed here: that half is skipped\n");
			continue;
		}
		CSandbox Box;
		const CPicture Pic = e2e_picture("tile", 5, 4, 7);
		CMapWriter Writer;
		Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
		const std::string Folder = Box.Extracted("castle");
		ASSERT_TRUE(test_make_folders(Folder));

		const std::vector<std::string> vStale = {TempName(DeadPid(), 0), TempName(getpid(), 3), TempName(1, 1)};
		const std::string Locked = TempName(1, 2);
		const std::string Young = TempName(DeadPid(), 4);
		const std::vector<std::string> vNotOurs = {".pictorake-x-1.tmp", ".pictorake-1.tmp", ".pictorake-1-2.png", "pictorake-1-2.tmp"};
		std::vector<std::string> vOld = vStale;
		vOld.push_back(Locked);
		vOld.insert(vOld.end(), vNotOurs.begin(), vNotOurs.end());
		for(const std::string &Name : vOld)
		{
			ASSERT_TRUE(test_write_file(Folder + "/" + Name, std::string("cut")));
			ASSERT_TRUE(SetAge(Folder + "/" + Name, 60));
		}
		ASSERT_TRUE(test_write_file(Folder + "/" + Young, std::string("being written")));
		int LockedFd = open((Folder + "/" + Locked).c_str(), O_RDONLY);
		ASSERT_GE(LockedFd, 0);
		ASSERT_EQ(flock(LockedFd, LOCK_EX), 0);

		CProcessResult Result = OwnNamespace ? RunInOwnPidNamespace(Box, {"castle.map"}) : Box.Run({"castle.map"});
		close(LockedFd);

		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		std::vector<std::string> vExpected = {"castle/", "castle/tile.png", "castle/" + Locked, "castle/" + Young};
		for(const std::string &Name : vNotOurs)
			vExpected.push_back("castle/" + Name);
		std::sort(vExpected.begin(), vExpected.end());
		EXPECT_EQ(test_list_tree(Box.Extracted()), vExpected);
		e2e_expect_picture(Folder + "/tile.png", Pic);
	}
}

// A map that yields nothing removes its empty output folder even when a run
// that is gone left a temporary file in it; a live writer's file (its lock
// held) keeps it.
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
		const std::string Temp = TempName(1, 0);
		ASSERT_TRUE(test_write_file(Box.Extracted("clouds/" + Temp), std::string("cut")));
		ASSERT_TRUE(SetAge(Box.Extracted("clouds/" + Temp), 60));
		int LockedFd = -1;
		if(Case.m_WriterAlive)
		{
			LockedFd = open(Box.Extracted("clouds/" + Temp).c_str(), O_RDONLY);
			ASSERT_EQ(flock(LockedFd, LOCK_EX), 0);
		}

		CProcessResult Result = Box.Run({"clouds.map"});
		if(LockedFd >= 0)
			close(LockedFd);

		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("clouds.map") + console_founded(1) + console_external_line("sky") +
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
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("limited.map") + console_founded(3) + console_embedded_line("small", true) +
			console_embedded_line("large", false) + console_embedded_line("after", true) + console_error_text(1, "limited") +
			console_announcement("next.map") + console_founded(1) + console_embedded_line("after", true));
	// The box's line, after any line that explains the failure, and the
	// folder of the pictures, since no browser shows them.
	const std::string BoxLine = console_error_line(1, "limited") + console_pictures_line(Box.Extracted());
	ASSERT_GE(Result.m_Err.size(), BoxLine.size());
	EXPECT_EQ(Result.m_Err.substr(Result.m_Err.size() - BoxLine.size()), BoxLine);
	EXPECT_EQ(test_list_tree(Box.Extracted()),
		(std::vector<std::string>{"limited/", "limited/after.png", "limited/large.png", "limited/small.png", "next/", "next/after.png"}));
	EXPECT_EQ(test_read_file(Box.Extracted("limited/large.png")), OLDER_PNG);
	e2e_expect_picture(Box.Extracted("limited/small.png"), Small);
	e2e_expect_picture(Box.Extracted("limited/after.png"), After);
	e2e_expect_picture(Box.Extracted("next/after.png"), After);
}

// A console that goes away stops nothing: with standard output into a pipe
// whose reader ends after the first line (`| head -1`), every picture of the
// map is still written whole, and the run ends with its usual status.
TEST(E2eInterrupt, ConsoleThatGoesAway)
{
	CSandbox Box;
	CMapWriter Writer;
	std::vector<CPicture> vPictures;
	// Lines long enough to pass what the pipe and the reader hold together,
	// so that the program must meet the broken pipe.
	for(unsigned i = 0; i < 400; i++)
	{
		vPictures.push_back(e2e_picture(std::string(200, 'p') + std::to_string(i), 8, 6, 500 + i));
		Writer.AddEmbeddedImage(vPictures.back().m_Name, 8, 6, vPictures.back().m_Rgba);
	}
	ASSERT_TRUE(Writer.Save(Box.Map("many.map")));
	ASSERT_TRUE(test_make_folders(Box.Map("many")));

	CRunOptions Options;
	Options.m_Cwd = Box.m_MapFolder;
	Options.m_FakeBin = Box.m_FakeBin;
	if(const char *pThreads = getenv("PICTORAKE_THREADS"))
		Options.m_ExtraEnv.push_back(std::string("PICTORAKE_THREADS=") + pThreads);
	CProcessSpec Spec = e2e_run_spec(Box.m_Program, {"many.map"}, Options);
	// The shell only joins the two; the program's own status is what it exits with.
	std::vector<std::string> vArgv = {"/bin/bash", "-c", "\"$0\" \"$@\" | /usr/bin/head -n 1; exit ${PIPESTATUS[0]}"};
	vArgv.insert(vArgv.end(), Spec.m_Argv.begin(), Spec.m_Argv.end());
	vArgv[3] = Box.m_Program;
	Spec.m_Argv = vArgv;
	Spec.m_Program = "/bin/bash";
	CProcessResult Result = test_run_process(Spec);

	EXPECT_EQ(Result.m_Out, "Pictorake v1.5\n");
	// Standard error is still there: it says where the pictures went.
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("many")));
	EXPECT_EQ(Result.m_Signal, 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	std::vector<std::string> vExpected = {"many/"};
	for(const CPicture &Pic : vPictures)
		vExpected.push_back("many/" + Pic.m_Name + ".png");
	std::sort(vExpected.begin(), vExpected.end());
	EXPECT_EQ(test_list_tree(Box.Extracted()), vExpected);
	for(const CPicture &Pic : vPictures)
		e2e_expect_picture(Box.Extracted("many/" + Pic.m_Name + ".png"), Pic);
}

// Out of file descriptors (ulimit -n 8, five left past the standard streams):
// thirty maps, 24 of two pictures and 6 of eight, in one run. A picture whose
// write finds no descriptor left, and a map that cannot be opened for want of
// one, are tried again once the others are done: every picture is saved, and
// the run ends with 0.
TEST(E2eInterrupt, OpenFileLimit)
{
	CSandbox Box;
	std::vector<std::string> vArgs;
	std::vector<std::vector<CPicture>> vMaps;
	std::string Expected = CONSOLE_BANNER;
	for(int m = 0; m < 30; m++)
	{
		// Every fifth map is one of eight pictures.
		const bool Eight = m % 5 == 4;
		const std::string Name = (Eight ? "eight" : "two") + std::to_string(m);
		CMapWriter Writer;
		vMaps.emplace_back();
		for(int i = 0; i < (Eight ? 8 : 2); i++)
		{
			const unsigned Side = i % 2 == 0 ? 256 : 300;
			vMaps.back().push_back(e2e_picture("p" + std::to_string(i), Side, Side, unsigned(1000 + 10 * m + i)));
			const CPicture &Pic = vMaps.back().back();
			Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
		}
		ASSERT_TRUE(Writer.Save(Box.Map(Name + ".map")));
		vArgs.push_back(Name + ".map");
		Expected += console_announcement(Name + ".map") + console_founded(int(vMaps.back().size()));
		for(const CPicture &Pic : vMaps.back())
			Expected += console_embedded_line(Pic.m_Name, true);
	}

	CRunOptions Options;
	Options.m_OpenFileLimit = 8;
	CProcessResult Result = Box.Run(vArgs, Options);

	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(size_t m = 0; m < vMaps.size(); m++)
	{
		const std::string Folder = Box.Extracted(vArgs[m].substr(0, vArgs[m].size() - 4));
		for(const CPicture &Pic : vMaps[m])
			e2e_expect_picture(Folder + "/" + Pic.m_Name + ".png", Pic);
	}
	EXPECT_EQ(TemporaryFiles(Box.Extracted()), std::vector<std::string>{});
}

// A map whose opening finds no file descriptor while the images of the map
// before it are in flight (the open hook refuses its first open, as a
// process out of descriptors does) is opened again once those are done, and
// extracted like any other.
TEST(E2eInterrupt, MapOpenedAgainAfterNoDescriptorWasLeft)
{
	std::string Why;
	if(!e2e_open_hook_usable(&Why))
		GTEST_SKIP() << Why;
	CSandbox Box;
	std::vector<CPicture> vFirst, vSecond;
	CMapWriter First, Second;
	for(int i = 0; i < 8; i++)
	{
		vFirst.push_back(e2e_picture("a" + std::to_string(i), 300, 300, unsigned(60 + i)));
		First.AddEmbeddedImage(vFirst.back().m_Name, 300, 300, vFirst.back().m_Rgba);
	}
	for(int i = 0; i < 2; i++)
	{
		vSecond.push_back(e2e_picture("b" + std::to_string(i), 40, 30, unsigned(80 + i)));
		Second.AddEmbeddedImage(vSecond.back().m_Name, 40, 30, vSecond.back().m_Rgba);
	}
	ASSERT_TRUE(First.Save(Box.Map("first.map")));
	ASSERT_TRUE(Second.Save(Box.Map("second.map")));

	CRunOptions Options;
	Options.m_ExtraEnv = e2e_open_hook_env("TEST_OPEN_HOOK_EMFILE_ONCE=/maps/second.map");
	CProcessResult Result = Box.Run({"first.map", "second.map"}, Options);

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("first.map") + console_founded(8);
	for(const CPicture &Pic : vFirst)
		Expected += console_embedded_line(Pic.m_Name, true);
	Expected += console_announcement("second.map") + console_founded(2);
	for(const CPicture &Pic : vSecond)
		Expected += console_embedded_line(Pic.m_Name, true);
	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(const CPicture &Pic : vFirst)
		e2e_expect_picture(Box.Extracted("first/" + Pic.m_Name + ".png"), Pic);
	for(const CPicture &Pic : vSecond)
		e2e_expect_picture(Box.Extracted("second/" + Pic.m_Name + ".png"), Pic);
}

// A signal during the check that Extracted can be written, which makes and
// removes a probe file of the PNG writer's temporary name in it before the
// first map's pictures: the probe goes with the run. The open hook raises
// SIGTERM right after the probe came to be, before the program knows it did.
TEST(E2eInterrupt, SignalDuringTheProbeOfExtracted)
{
	std::string Why;
	if(!e2e_open_hook_usable(&Why))
		GTEST_SKIP() << Why;
	CSandbox Box;
	const CPicture Pic = e2e_picture("tile", 5, 4, 7);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));

	CRunOptions Options;
	// The probe lies in Extracted itself; the PNGs' temporary files lie in
	// the maps' folders below it.
	Options.m_ExtraEnv = e2e_open_hook_env(std::string("TEST_OPEN_HOOK_RAISE_ON_CREATE=/Extracted/") + TEMP_PREFIX);
	CProcessResult Result = Box.Run({"castle.map"}, Options);

	EXPECT_EQ(Result.m_Signal, SIGTERM) << "exit status " << Result.m_ExitStatus;
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map"));
	EXPECT_TRUE(test_exists(Box.Extracted()));
	EXPECT_EQ(test_list_tree(Box.Extracted()), std::vector<std::string>{});
}
