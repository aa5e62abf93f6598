// The companion as a user starts it: the real program, as separate processes, on one data
// root. First start, the browser launch, and every way a second start can go (open, replace,
// quit, a stale or foreign lock, an old companion that hangs, two starts at once). The
// dialog and the URL opener are stand-in scripts on PATH that record what they were given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_read.h"
#include "base/time.h"
#include "standin/standin_service.h"
#include "support/child_process.h"
#include "support/raw_http.h"

namespace ostvald {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ChildProcess;
using Env = std::map<std::string, std::optional<std::string>>;

int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

// A missing or half-written file gives a null value and not an object, so code that polls while a
// companion starts has to test is_object before reading members.
base::Json ReadLock(const std::filesystem::path& data) {
  auto text = base::ReadFile(data / "companion-instance.json");
  if (!text) return {};
  auto parsed = base::ParseJson(*text);
  return parsed ? *parsed : base::Json();
}

// Keeps only the permission bits. A file that cannot be examined gives 0, which differs from the
// modes expected here.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not yet waited for still counts as existing.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class CompanionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; the removal below clears what an
    // earlier run under the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostvald-companion-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    // Only named here, not created: the first-start test checks the mode the program itself gives
    // this directory.
    data_ = dir_ / "data";
    // Each call overwrites the recorded arguments, one per line. Both "no" and cancel exit with 1
    // and differ only in the printed "No"; any other answer, or none set, acts as cancel.
    WriteScript("zenity",
                "printf '%s\\n' \"$@\" > \"$FAKE_DIALOG_ARGS\"\n"
                "case \"$FAKE_DIALOG_ANSWER\" in\n"
                "  yes) exit 0 ;;\n"
                "  no) echo No; exit 1 ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");
    // Appends the number of arguments and the first of them, so "1|<url>" proves that the URL
    // arrived whole, and a second call would show as a second line.
    WriteScript("xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" >> \"$FAKE_OPEN_LOG\"\n");
    standin_ = std::make_unique<standin::Service>(standin::Options{});
    ASSERT_TRUE(standin_->Start());
  }

  void TearDown() override {
    standin_->Stop();
    std::filesystem::remove_all(dir_);
  }

  void WriteScript(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before anything can run it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The program's environment: this data root, the stand-in service, no desktop, and the
  // stand-in scripts first on PATH.
  Env BaseEnv() const {
    const char* path = std::getenv("PATH");
    return {{"QUORVAN_DATA_DIR", data_.string()},
            {"QUORVAN_API_ORIGIN", standin_->Origin()},
            {"QUORVAN_NO_BROWSER", "1"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_DIALOG_ARGS", (dir_ / "dialog-args").string()},
            {"FAKE_OPEN_LOG", (dir_ / "opened").string()}};
  }

  std::unique_ptr<ChildProcess> Start(Env changes = {}, std::vector<std::string> args = {}) {
    Env env = BaseEnv();
    // A change replaces the default of the same name, also with nullopt, as the tests do to drop
    // QUORVAN_NO_BROWSER.
    for (auto& [k, v] : changes) env[k] = v;
    std::vector<std::string> argv = {OSTVALD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::Start(argv, env);
    // Fatal gtest assertions work only in functions returning void, so a failed start is recorded
    // here and comes back as a null pointer that the test has to check.
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
  }

  // Starts a companion and returns it with its session URL.
  std::pair<std::unique_ptr<ChildProcess>, std::string> StartServing(Env changes = {}) {
    auto child = Start(std::move(changes));
    if (!child) return {};
    // This relies on QUORVAN_NO_BROWSER being 1: a companion that opens the browser prints
    // nothing. "Open " has five characters, so the text from index 5 is the URL; after a time-out
    // it is empty.
    auto line = child->WaitForLine("Open ", seconds(30));
    EXPECT_TRUE(line) << line.error().text();
    return {std::move(child), line ? line->substr(5) : std::string()};
  }

  // Asks the companion at `url` to close with the token of the lock file.
  void Close(const std::string& url) {
    // The token is read at the time of the call, so `url` has to belong to the companion that
    // holds the lock now.
    const std::string token = ReadLock(data_).value("token", "");
    auto answer = testsupport::RoundTrip(
        PortOf(url), testsupport::Request("POST", "/api/close", PortOf(url), {"X-QUORVAN-Token: " + token}));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "{\"closing\":true}\n");
  }

  // Writes a lock file that is well formed in every field, down to a token of 48 hex digits. What
  // it lacks is a companion behind it, so a test that uses it checks more than the parsing.
  void WriteLock(int pid, const std::string& url) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "companion-instance.json")
        << "{\n  \"pid\": " << pid << ",\n  \"url\": \"" << url << "\",\n  \"token\": \"" << std::string(48, 'a')
        << "\",\n  \"startedAt\": \"" << base::FormatRfc3339(base::Now()) << "\"\n}\n";
  }

  // A file that was never written reads as empty, so an empty result means that the script did not
  // run. Names are relative to the test's directory, hence "data/season_reset.flag".
  std::string Recorded(const char* file) const {
    auto text = base::ReadFile(dir_ / file);
    return text ? *text : std::string();
  }

  std::filesystem::path dir_, data_;
  std::unique_ptr<standin::Service> standin_;
};

// A listening socket nobody should ever connect to.
class Decoy {
 public:
  Decoy() {
    // Non-blocking, so that accept returns at once when nobody has connected; close-on-exec, so
    // that programs started by the test do not inherit the socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system choose a free one; getsockname below reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Decoy() { ::close(fd_); }
  int port() const { return port_; }
  // The system completes connections and queues them without an accept, so one call at the end of
  // a test also finds a connection made much earlier.
  bool Contacted() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CompanionProcessTest, FirstStartPrintsTheUrlServesThePageAndCloses) {
  auto [companion, url] = StartServing();
  ASSERT_TRUE(companion);
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));

  const base::Json lock = ReadLock(data_);
  // The lock has to name the very process started and the URL it printed, since a second start
  // relies on both.
  EXPECT_EQ(lock.value("pid", 0), companion->pid());
  EXPECT_EQ(lock.value("url", ""), url);
  const std::string token = lock.value("token", "");
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_TRUE(base::ParseRfc3339(lock.value("startedAt", "")));
  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_EQ(ModeOf(data_ / "companion-instance.json"), 0600u);

  auto page = testsupport::RoundTrip(PortOf(url), testsupport::Request("GET", "/", PortOf(url)));
  ASSERT_TRUE(page);
  // The page is delivered with the session token filled in, so its placeholder must be gone.
  EXPECT_NE(page->body.find(token), std::string::npos);
  EXPECT_EQ(page->body.find("__TOKEN__"), std::string::npos);

  Close(url);
  auto exit = companion->Wait(seconds(20));
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, 0);
  // Compares the whole output, so any further line or warning would fail the test.
  EXPECT_EQ(companion->Output(), "Open " + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(data_ / "companion-instance.json"));
}

TEST_F(CompanionProcessTest, BrowserGetsTheUrlAsOneArgumentUnlessNoBrowserIsExactlyOne) {
  // "ui" starts the same application; "true" is not "1".
  auto companion = Start({{"QUORVAN_NO_BROWSER", "true"}}, {"ui"});
  ASSERT_TRUE(companion);
  std::string opened;
  // With the browser opened there is no output line to wait for, so the opener's log is polled,
  // for at most 15 seconds.
  for (int i = 0; i < 150 && opened.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    opened = Recorded("opened");
  }
  const std::string url = ReadLock(data_).value("url", "");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(opened, "1|" + url + "\n");
  Close(url);
  // A time-out becomes -1 here, which cannot be mistaken for the clean exit 0.
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
  EXPECT_EQ(companion->Output(), "");  // nothing printed when the browser opened
}

TEST_F(CompanionProcessTest, SecondStartAnsweredNoReplacesTheRunningCompanion) {
  auto [old_companion, old_url] = StartServing();
  ASSERT_TRUE(old_companion);

  // DISPLAY is what makes the second start ask. No display has to exist behind the number, because
  // the dialog is a script that opens none.
  auto [companion, url] = StartServing({{"DISPLAY", ":99"}, {"FAKE_DIALOG_ANSWER", "no"}});
  ASSERT_TRUE(companion);
  EXPECT_NE(url, old_url);
  // The old one closed through its own API and is gone; the new one holds the lock.
  EXPECT_EQ(old_companion->Wait(seconds(20)).value_or(-1), 0);
  EXPECT_EQ(ReadLock(data_).value("pid", 0), companion->pid());
  // "No" means a new season in the dialog's text, and this flag in the data root is its trace.
  EXPECT_EQ(Recorded("data/season_reset.flag"), "1\n");
  const std::string dialog = Recorded("dialog-args");
  // The script writes each argument on a line of its own, so the message is searched for among the
  // other options.
  EXPECT_NE(dialog.find("QUORVAN PC App is already running.\n\nCurrent session:\n" + old_url +
                        "\n\nYes = Open it\nNo = Start a new season\nCancel = Quit"),
            std::string::npos)
      << dialog;

  Close(url);
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, SecondStartAnsweredYesOrCancelLeavesTheRunningOne) {
  auto [running, url] = StartServing();
  ASSERT_TRUE(running);
  struct Case {
    // "cancel" is no case of its own in the script: it falls to the last branch, which exits with
    // 1 and prints nothing.
    const char* answer;
    std::string output;
  } cases[] = {{"yes", "Open " + url + "\n"}, {"cancel", "QUORVAN Companion is already running at " + url + "\n"}};
  for (const Case& c : cases) {
    auto second = Start({{"DISPLAY", ":99"}, {"FAKE_DIALOG_ANSWER", c.answer}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(seconds(20)).value_or(-1), 0) << c.answer;
    EXPECT_EQ(second->Output(), c.output) << c.answer;
    // Neither answer may touch the first companion: it still runs, and the lock still names it.
    EXPECT_TRUE(running->Running()) << c.answer;
    EXPECT_EQ(ReadLock(data_).value("pid", 0), running->pid()) << c.answer;
  }
  Close(url);
  EXPECT_EQ(running->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, StaleLockNamingAnotherProgramIsClearedAndThatProgramLives) {
  // A live process that is no companion, as when a process id has been reused after a crash. That
  // the id exists must not be taken as proof that a companion runs.
  auto sleeper = ChildProcess::Start({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  WriteLock((*sleeper)->pid(), "http://127.0.0.1:1/");

  auto [companion, url] = StartServing();
  ASSERT_TRUE(companion);
  EXPECT_EQ(ReadLock(data_).value("pid", 0), companion->pid());
  Close(url);
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
  // The lock was replaced without a signal to the process it named.
  EXPECT_TRUE((*sleeper)->Running());
  EXPECT_TRUE(Alive((*sleeper)->pid()));
}

TEST_F(CompanionProcessTest, ForeignLockUrlIsNeverUsed) {
  Decoy decoy;
  // The address is on this machine and somebody listens there, but the path is not that of a
  // companion, so the host alone must not be enough to accept it.
  const std::string foreign = "http://127.0.0.1:" + std::to_string(decoy.port()) + "/elsewhere/";

  // Left behind by nobody: stale, whatever it names.
  WriteLock(::getpid(), foreign);
  // The lock names the test process itself, which is alive: were the named process ended
  // unchecked, the test run would die with it.
  auto [companion, url] = StartServing({{"DISPLAY", ":99"}, {"FAKE_DIALOG_ANSWER", "no"}});
  ASSERT_TRUE(companion);
  EXPECT_EQ(Recorded("dialog-args"), "");  // nobody was asked

  // Rewritten under a running companion: the second start cannot verify it and stops
  // without asking, opening, closing or ending anything.
  const pid_t running = companion->pid();
  const std::string token = ReadLock(data_).value("token", "");
  {
    // Truncating keeps the file itself, while a replacement by rename would leave the running
    // companion's lock on the old one. The enclosing block closes the stream, so the text is
    // written out before the second start reads it.
    std::ofstream rewrite(data_ / "companion-instance.json", std::ios::trunc);  // same file, same lock
    // The process id and the token are the true ones, so that the refusal comes from the URL.
    rewrite << "{\"pid\": " << running << ", \"url\": \"" << foreign << "\", \"token\": \"" << token
            << "\", \"startedAt\": \"" << base::FormatRfc3339(base::Now().Add(seconds(60))) << "\"}\n";
  }
  auto second = Start({{"DISPLAY", ":99"}, {"FAKE_DIALOG_ANSWER", "no"}, {"QUORVAN_NO_BROWSER", "1"}});
  ASSERT_TRUE(second);
  // Refusing to go on is a failure with exit code 1, unlike quitting at the dialog, which exits
  // with 0.
  EXPECT_EQ(second->Wait(seconds(20)).value_or(-1), 1);
  EXPECT_THAT(second->Output(), ::testing::StartsWith("QUORVAN Companion: another companion holds "));
  EXPECT_THAT(second->Output(), ::testing::HasSubstr("its session URL is not a local companion address"));
  EXPECT_EQ(Recorded("dialog-args"), "");
  // Covers both starts, since the decoy has been listening from the beginning of the test.
  EXPECT_FALSE(decoy.Contacted());
  EXPECT_TRUE(companion->Running());

  auto answer = testsupport::RoundTrip(
      PortOf(url), testsupport::Request("POST", "/api/close", PortOf(url), {"X-QUORVAN-Token: " + token}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, HungCompanionIsEndedWhenReplaced) {
  auto [hung, old_url] = StartServing();
  ASSERT_TRUE(hung);
  // The system still accepts connections for a stopped process, so connecting succeeds and only
  // the answer never comes. A refused connection would not test the same path.
  hung->Signal(SIGSTOP);  // alive, listening, never answering

  auto [companion, url] = StartServing({{"DISPLAY", ":99"}, {"FAKE_DIALOG_ANSWER", "no"}});
  ASSERT_TRUE(companion);
  // A stopped process handles no ordinary signal until it is continued, but SIGKILL ends it all
  // the same; the code is 128 + 9 = 137.
  EXPECT_EQ(hung->Wait(seconds(5)).value_or(-1), 128 + SIGKILL);
  EXPECT_EQ(ReadLock(data_).value("pid", 0), companion->pid());
  Close(url);
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, SecondStartWithNobodyToAskBringsTheRunningOneToTheUser) {
  auto [running, url] = StartServing();
  ASSERT_TRUE(running);
  // No desktop, no terminal: the running companion is opened in the browser, or its address
  // printed when there is no browser to start.
  std::filesystem::create_directories(dir_ / "empty-bin");
  // An empty `env` keeps the default QUORVAN_NO_BROWSER=1, and nullopt takes it away. The last
  // case allows a browser but leaves a PATH on which no opener can be found.
  struct Case {
    const char* name;
    Env env;
    std::string output;
    std::string opened;
  } cases[] = {
      {"browser", {{"QUORVAN_NO_BROWSER", std::nullopt}}, "", "1|" + url + "\n"},
      {"no browser wanted", {}, "Open " + url + "\n", ""},
      {"no opener at all", {{"QUORVAN_NO_BROWSER", std::nullopt}, {"PATH", (dir_ / "empty-bin").string()}},
       "Open " + url + "\n", ""},
  };
  for (const Case& c : cases) {
    // The opener's script appends, so a line left by the first case would show up in the later
    // ones.
    std::filesystem::remove(dir_ / "opened");
    auto second = Start(c.env);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(seconds(20)).value_or(-1), 0) << c.name;
    EXPECT_EQ(second->Output(), c.output) << c.name;
    // The opener is started and not waited for.
    for (int i = 0; i < 100 && Recorded("opened") != c.opened; ++i) std::this_thread::sleep_for(milliseconds(50));
    // Where nothing is expected, the wait above ends at once, as a missing file already reads as
    // empty; only the browser case may take up to 5 seconds.
    EXPECT_EQ(Recorded("opened"), c.opened) << c.name;
    EXPECT_EQ(ReadLock(data_).value("pid", 0), running->pid()) << c.name;
  }
  Close(url);
  EXPECT_EQ(running->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, TwoStartsAtOnceServeOnce) {
  // Without a desktop or a terminal the second cannot ask: it shows the first and ends.
  auto first = Start();
  auto second = Start();
  ASSERT_TRUE(first && second);
  ChildProcess* serving = nullptr;
  ChildProcess* other = nullptr;
  // Both print "Open <url>": the one serving is the one the lock names once it has a URL.
  for (int i = 0; i < 300 && serving == nullptr; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    const auto lock = ReadLock(data_);
    // Early on the lock may be missing, incomplete or still without a URL, and says nothing
    // reliable about the winner until it has one.
    if (!lock.is_object() || lock.value("url", "").empty()) continue;
    const int pid = lock.value("pid", 0);
    if (pid == first->pid()) serving = first.get(), other = second.get();
    if (pid == second->pid()) serving = second.get(), other = first.get();
  }
  ASSERT_NE(serving, nullptr);
  ASSERT_TRUE(serving->WaitForLine("Open ", seconds(30)));
  EXPECT_EQ(other->Wait(seconds(20)).value_or(-1), 0);
  const std::string url = serving->Output().substr(5, serving->Output().find('\n') - 5);
  EXPECT_EQ(other->Output(), "Open " + url + "\n");
  // The loser has ended by now and must not have taken the winner's lock with it.
  EXPECT_EQ(ReadLock(data_).value("pid", 0), serving->pid());
  Close(url);
  EXPECT_EQ(serving->Wait(seconds(20)).value_or(-1), 0);
}

TEST_F(CompanionProcessTest, InterruptClosesLikeCloseApp) {
  auto [companion, url] = StartServing();
  ASSERT_TRUE(companion);
  // Sent only after the URL was printed, so the companion is already serving. Exit code 0 and not
  // 128 + 15 shows that the program handles the signal and closes in order, which also removes the
  // lock file.
  companion->Signal(SIGTERM);
  EXPECT_EQ(companion->Wait(seconds(20)).value_or(-1), 0);
  EXPECT_FALSE(std::filesystem::exists(data_ / "companion-instance.json"));
}

}  // namespace
}  // namespace ostvald
