// A network namespace joined to this one by a veth pair, for stand-in game servers that the
// capture must see on a real interface. Needs root and the ip tool.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "live/live_env.h"

namespace ostvald::live_test {

// What a command printed on standard output.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The process id at the end of a name this class gives ("ostvald-cc-1234", "odh1234"); 0
// when the name is not one of ours.
inline pid_t OwnerPid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return 0;
  pid_t pid = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

inline bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// A network namespace joined to this one by a veth pair: 10.S.N.1 here, 10.S.N.2 there, with
// S (the subnet) chosen per test program and N the first block from the process id on that no
// interface here holds. Removed (with the pair) on every way out but a kill; what a killed test
// left behind is swept by the next one.
//
// Two pairs with the same block would route the game's connection into the older namespace,
// where nothing listens (the connection is refused), so the block is chosen and assigned under
// one lock shared by every test process.
class VethNamespace {
 public:
  explicit VethNamespace(const char* prefix = "ostvald-dec", int subnet = 232) {
    name_ = std::string(prefix) + "-" + std::to_string(getpid());
    here_ = "odh" + std::to_string(getpid());
    const std::string there = "odn" + std::to_string(getpid());
    const int lock = open("/tmp/ostvald-veth.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    SweepLeftovers();
    const std::string taken = ShellOutput("ip -o -4 addr show");
    for (int i = 0; i < 200; ++i) {
      const int n = int((getpid() + i) % 200) + 20;
      local_ = "10." + std::to_string(subnet) + "." + std::to_string(n) + ".1";
      remote_ = "10." + std::to_string(subnet) + "." + std::to_string(n) + ".2";
      if (taken.find(" " + local_ + "/") == std::string::npos && taken.find(" " + remote_ + "/") == std::string::npos)
        break;
    }
    Shell("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Shell("ip netns add " + name_) == 0 && Shell("ip link add " + here_ + " type veth peer name " + there) == 0 &&
          Shell("ip link set " + there + " netns " + name_) == 0 &&
          Shell("ip addr add " + local_ + "/30 dev " + here_) == 0 && Shell("ip link set " + here_ + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip addr add " + remote_ + "/30 dev " + there) == 0 &&
          Shell("ip netns exec " + name_ + " ip link set " + there + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip link set lo up") == 0;
    if (lock >= 0) close(lock);
  }
  ~VethNamespace() {
    Shell("ip netns del " + name_ + " 2>/dev/null");
    Shell("ip link del " + here_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& Device() const { return here_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  // Runs `f` on a thread that has entered the namespace; sockets it makes stay there.
  template <typename F>
  void Inside(F&& f) {
    std::thread([&] {
      const int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(target, 0);
      ASSERT_EQ(setns(target, CLONE_NEWNET), 0) << strerror(errno);
      close(target);
      f();
    }).join();
  }

 private:
  // The namespaces and veth ends of test processes that were killed (a time limit, a crash).
  static void SweepLeftovers() {
    std::string line;
    for (char c : ShellOutput("ip netns list") + "\n") {
      if (c != '\n') {
        line += c;
        continue;
      }
      const std::string name = line.substr(0, line.find(' '));
      line.clear();
      const size_t dash = name.rfind('-');
      if (dash == std::string::npos || !name.starts_with("ostvald-")) continue;
      if (ProcessGone(OwnerPid(name, std::string_view(name).substr(0, dash + 1)))) Shell("ip netns del " + name);
    }
    for (char c : ShellOutput("ip -o link show") + "\n") {
      if (c != '\n') {
        line += c;
        continue;
      }
      // "12: odh1234@if11: <BROADCAST,…"
      const size_t from = line.find(": ");
      std::string name = from == std::string::npos ? "" : line.substr(from + 2);
      line.clear();
      name = name.substr(0, name.find_first_of("@:"));
      if (ProcessGone(OwnerPid(name, "odh"))) Shell("ip link del " + name);
    }
  }

  std::string name_, here_, local_, remote_;
  bool ok_ = false;
};

}  // namespace ostvald::live_test
