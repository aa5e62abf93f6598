// A network namespace joined to this one by a veth pair, for stand-in game servers that the
// capture must see on a real interface. Needs root and the ip tool.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live/live_env.h"

namespace ostvald::live_test {

// A network namespace joined to this one by a veth pair: 10.S.N.1 here, 10.S.N.2 there, with
// N from the process id and S (the subnet) chosen per test program, so that programs running
// at once rarely meet. Removed (with the pair) on every way out.
class VethNamespace {
 public:
  explicit VethNamespace(const char* prefix = "ostvald-dec", int subnet = 232) {
    const int n = int(getpid() % 200) + 20;
    name_ = std::string(prefix) + "-" + std::to_string(getpid());
    here_ = "odh" + std::to_string(getpid());
    const std::string there = "odn" + std::to_string(getpid());
    local_ = "10." + std::to_string(subnet) + "." + std::to_string(n) + ".1";
    remote_ = "10." + std::to_string(subnet) + "." + std::to_string(n) + ".2";
    Shell("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Shell("ip netns add " + name_) == 0 && Shell("ip link add " + here_ + " type veth peer name " + there) == 0 &&
          Shell("ip link set " + there + " netns " + name_) == 0 &&
          Shell("ip addr add " + local_ + "/30 dev " + here_) == 0 && Shell("ip link set " + here_ + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip addr add " + remote_ + "/30 dev " + there) == 0 &&
          Shell("ip netns exec " + name_ + " ip link set " + there + " up") == 0 &&
          Shell("ip netns exec " + name_ + " ip link set lo up") == 0;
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
  std::string name_, here_, local_, remote_;
  bool ok_ = false;
};

}  // namespace ostvald::live_test
