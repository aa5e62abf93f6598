// The Windows platform layer against the real system calls (run under Wine in CI): the
// capture driver missing, the Credential Manager round trip, the process checks with a
// stand-in game process, the companion's process identity, file lock and host paths.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/text.h"
#include "base/files.h"
#include "base/sys_file.h"
#include "base/time.h"
#include "platform/credential_store.h"
#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "platform/host_paths.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {
namespace {

TEST(NpcapWindows, MissingDriverFailsEveryEntryPointWithItsPath) {
  // Each failure must begin with this prefix, whichever entry point met it first.
  constexpr std::string_view kPrefix = "Npcap library unavailable: ";
  auto available = npcap::Available();
  ASSERT_FALSE(available.has_value()) << "a capture driver is installed on this machine";
  EXPECT_TRUE(available.error().text().starts_with(kPrefix)) << available.error().text();
  // Compared in lower case, since the spelling of the system folder may differ between machines.
  EXPECT_NE(base::LowerAscii(available.error().text()).find("npcap\\wpcap.dll"), std::string::npos)
      << available.error().text();

  auto devices = npcap::Devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_TRUE(devices.error().text().starts_with(kPrefix));
  auto capture = npcap::Capture(base::Context::Background(), "\\Device\\NPF_Loopback", CaptureFilterFor(), "never.pcap");
  ASSERT_FALSE(capture.has_value());
  EXPECT_TRUE(capture.error().text().starts_with(kPrefix));
  // The library is needed before the output is opened, so a failed capture must leave no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists("never.pcap"));

  // The adapter search needs the device list, with or without the override.
  _putenv_s(kCaptureDeviceEnv, "\\Device\\NPF_Loopback");
  auto named = DefaultNpcapDevice();
  // Done before the assertions: a failed ASSERT leaves the test at once, and the override would
  // then reach later tests in this process.
  _putenv_s(kCaptureDeviceEnv, "");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().text().starts_with(kPrefix)) << named.error().text();
}

TEST(CredentialStoreWindows, WriteReadReplaceDelete) {
  // The credential is a real one in the user's store. The delete that follows removes what an
  // aborted run may have left, and its result is dropped because finding nothing is fine.
  constexpr std::string_view kTarget = "QUORVAN Companion Platform Test";
  (void)DeleteCredential(kTarget);
  EXPECT_EQ(CredentialStoreName(), "Windows Credential Manager");

  auto missing = ReadCredential(kTarget);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().text();

  // Bytes as given: a zero byte and UTF-8 come back unchanged (not widened to UTF-16).
  const std::string secret("r1.\x00tok\xc3\xa9n", 11);
  ASSERT_TRUE(WriteCredential(kTarget, "QUORVAN", secret).has_value());
  // Reading the blob as a zero-terminated string would give only "r1." here.
  EXPECT_EQ(ReadCredential(kTarget), secret);
  // The target already exists, so this write must replace the secret rather than fail.
  ASSERT_TRUE(WriteCredential(kTarget, "QUORVAN", "second").has_value());
  EXPECT_EQ(ReadCredential(kTarget), "second");

  ASSERT_TRUE(DeleteCredential(kTarget).has_value());
  auto again = DeleteCredential(kTarget);
  ASSERT_FALSE(again.has_value());
  // The kind is checked, not just the failure, because callers rely on it to recognize a missing
  // credential.
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kNotFound)) << again.error().text();
  EXPECT_FALSE(ReadCredential(kTarget).has_value());
}

// The stand-in game, started with a pipe on its standard input; closing the pipe ends it.
class StandinGame {
 public:
  // Any failure leaves started_ false instead of throwing, so a test must assert started() before
  // it uses pid().
  StandinGame() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    if (!CreatePipe(&read_end, &write_end_, &inherit, 0)) return;
    // Both ends were created inheritable. If the child inherited the write end too, it would hold
    // its own input open and never see it close.
    SetHandleInformation(write_end_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag all three standard handles are taken from the structure, so output and error
    // are passed on as well. They reach the child only because CreateProcessW is told to inherit
    // handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring program = std::filesystem::path(OSTVALD_GAME_STANDIN).wstring();
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring command_line = win::QuoteArgument(program);
    started_ = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startup, &process_);
    // The child has its own copy by now; this one is closed whether or not the start succeeded.
    CloseHandle(read_end);
  }
  ~StandinGame() {
    // The pipe must be closed before the wait: it is the signal to end, and waiting first would
    // use up the full 10 s and then kill the process.
    if (write_end_ != nullptr) CloseHandle(write_end_);
    if (started_) {
      // The leading :: selects the system call; without it the name would find this namespace's
      // TerminateProcess, which takes a pid. Waiting here also means that the process has ended
      // once the object is gone.
      if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) ::TerminateProcess(process_.hProcess, 1);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool started() const { return started_; }
  int pid() const { return int(process_.dwProcessId); }

 private:
  HANDLE write_end_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(ProcessWindows, TheSnapshotSeesTheGameByImageName) {
  // Holds only if no game is running on the machine. A failed check fails the comparison too, as
  // an error does not equal false.
  ASSERT_EQ(GameRunningUncached(), false);
  {
    // The inner block limits the game's life: its destructor has waited for the exit before the
    // last check below.
    StandinGame game;
    ASSERT_TRUE(game.started());
    EXPECT_EQ(GameRunningUncached(), true);
    // Its connections (none) come from the TCP tables without an error.
    auto ports = OstvaldRemotePorts();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    EXPECT_TRUE(ports->empty());
  }
  EXPECT_EQ(GameRunningUncached(), false);
}

TEST(ProcessIdentityWindows, OwnProcessAndAnotherProgramEndedByForce) {
  const int self = OwnProcessId();
  EXPECT_TRUE(ProcessAlive(self));
  EXPECT_TRUE(RunsThisProgram(self));
  auto started = ProcessStartTime(self);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const int64_t now = base::Now().UnixSeconds();
  // The lower bound of ten minutes would expose a wrong epoch or tick unit, which would move the
  // time by far more than a test run lasts.
  EXPECT_LE(started->UnixSeconds(), now);
  EXPECT_GT(started->UnixSeconds(), now - 600);

  StandinGame game;
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(ProcessAlive(game.pid()));
  // The process is alive and readable, so this false comes from comparing the two program files,
  // not from a failed open.
  EXPECT_FALSE(RunsThisProgram(game.pid()));
  ASSERT_TRUE(ProcessStartTime(game.pid()).has_value());
  // TerminateProcess returns success even when the grace time runs out first, so a generous 5 s
  // makes the check on the next line dependable.
  ASSERT_TRUE(TerminateProcess(game.pid(), std::chrono::milliseconds(5000)).has_value());
  EXPECT_FALSE(ProcessAlive(game.pid()));
  EXPECT_TRUE(TerminateProcess(game.pid()).has_value()) << "a process that is gone counts as ended";

  // Such ids are turned away before any handle is opened; cast to DWORD, -1 would become
  // 4294967295.
  for (int pid : {0, -1}) {
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_FALSE(RunsThisProgram(pid));
    EXPECT_FALSE(ProcessStartTime(pid).has_value());
    EXPECT_FALSE(TerminateProcess(pid).has_value());
  }
}

TEST(FileLockWindows, OneHolderWhoseFileOthersCanStillRead) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "lock-XXXXXX").string();
  ASSERT_TRUE(base::MakeTempDir(dir_template));
  const std::filesystem::path path = std::filesystem::path(dir_template) / "companion-instance.json";

  auto first = ExclusiveFileLock::TryAcquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->has_value());
  ASSERT_TRUE((*first)->Rewrite("{\"pid\": 1}\n").has_value());
  // The second text is shorter, 3 bytes after 11, so reading back exactly "{}\n" proves that the
  // old content was cut off first.
  ASSERT_TRUE((*first)->Rewrite("{}\n").has_value());
  // The second companion reads the holder's file, but cannot take the lock.
  EXPECT_EQ(base::ReadFile(path), "{}\n");
  auto second = ExclusiveFileLock::TryAcquire(path);
  // There are two layers: the outer result tells whether the attempt worked, the inner optional
  // whether the lock was free. A lock held elsewhere is no error. The conflict shows even inside
  // one process because the lock belongs to the handle.
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE(second->has_value());

  (*first)->RemoveAndRelease();
  EXPECT_FALSE(std::filesystem::exists(path));
  // The name is free again, so this attempt creates a new file.
  auto third = ExclusiveFileLock::TryAcquire(path);
  ASSERT_TRUE(third.has_value() && third->has_value());
  // Only destroys the lock object. Unlike RemoveAndRelease it leaves the file, so the fourth
  // attempt locks an existing one.
  third->reset();
  auto fourth = ExclusiveFileLock::TryAcquire(path);
  EXPECT_TRUE(fourth.has_value() && fourth->has_value()) << "closing the holder lets the lock go";
  // Let go before the folder is deleted, since an open file can keep its folder from being
  // removed.
  fourth->reset();
  std::filesystem::remove_all(dir_template);
}

TEST(HostPathsWindows, DataBesideTheProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // The name is that of this test's own program, so renaming the build target breaks the
  // expectation.
  EXPECT_EQ(base::LowerAscii(exe->filename().string()), "platform_test.exe");
  auto root = UserDataRoot();
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(*root, exe->parent_path() / "data");

  std::string dir_template = (std::filesystem::temp_directory_path() / "root-XXXXXX").string();
  ASSERT_TRUE(base::MakeTempDir(dir_template));
  const auto nested = std::filesystem::path(dir_template) / "a" / "b";
  ASSERT_TRUE(MakePrivateDirs(nested).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // Repeating the call on an existing folder must succeed.
  ASSERT_TRUE(MakePrivateDirs(nested).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(std::filesystem::path(dir_template) / "f", "x").has_value());
  // A plain file in the way must be reported, not taken for a folder that is already there.
  EXPECT_FALSE(MakePrivateDirs(std::filesystem::path(dir_template) / "f").has_value());
  std::filesystem::remove_all(dir_template);
}

TEST(DesktopWindows, OnlyWebAddressesAreHandedToTheBrowser) {
  // Each entry breaks a different rule: another scheme, no host, a blank inside, no scheme at all.
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "http://", "https://x y", "calc.exe"}) {
    auto opened = OpenUrl(url);
    ASSERT_FALSE(opened.has_value()) << url;
    // The exact text shows that the address check refused it, not that starting the handler
    // failed.
    EXPECT_EQ(opened.error().text(), "refusing to open a URL that is not an absolute http(s) address");
  }
}

TEST(WinUtil, QuotedArgumentsReadBackUnchanged) {
  // Quotes are added only where needed. An empty argument needs them or it would vanish from the
  // line. A backslash is doubled only before a quote: in "C:\Program Files\x\" the last one is, as
  // it would otherwise escape the closing quote.
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"IMAGENAME eq Ostvald.exe", L"\"IMAGENAME eq Ostvald.exe\""},
      {L"C:\\Program Files\\x\\", L"\"C:\\Program Files\\x\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win::QuoteArgument(c.arg), c.quoted);
    // What the system's own parser makes of it.
    std::wstring line = L"prog " + win::QuoteArgument(c.arg);
    // The parser treats the first word as the program name under rules of its own, so "prog" takes
    // that place and the argument under test is argv[1].
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    // A count of two shows that blanks inside the argument did not split it.
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::wstring(argv[1]), c.arg);
    // The array and its strings are one block, released by a single call.
    LocalFree(argv);
  }
}

TEST(WinUtil, HelperCommandsRunHiddenWithTheirOutput) {
  // The command writes one word to each output stream and ends with 3. Both words must arrive in
  // the same output, and a nonzero exit code is a result, not an error.
  auto run = win::RunHidden(win::SystemDirectory() / L"cmd.exe", {L"/c", L"echo one& echo two 1>&2& exit 3"});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exit_code, 3u);
  EXPECT_NE(run->output.find("one"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("two"), std::string::npos) << run->output;

  // A program that cannot be started is an error, and its text names the file without the folder.
  auto missing = win::RunHidden(win::SystemDirectory() / L"no-such-helper.exe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("run no-such-helper.exe: ")) << missing.error().text();
}

}  // namespace
}  // namespace ostvald::platform
