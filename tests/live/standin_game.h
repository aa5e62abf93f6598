// The stand-in game of the live capture tests: its server listens in a network namespace
// behind a veth pair (so that the capture sees its traffic on a real interface), waits for
// the client's login and then sends the frames it is given, first the ones it was made with
// and later any that Send adds; its client is bash started under the image name
// "Ostvald.exe", so that the companion's process checks find the game and its connection.
// Used by the companion's capture e2e test and by the ostvald-live-game helper of the
// browser test. Needs root and the ip tool (see VethNamespace).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "live/live_env.h"
#include "live/veth_namespace.h"

extern char** environ;

namespace ostvald::live_test {

// Bytes as a printf '%b' argument, for the bash game client.
inline std::string Escaped(const base::Bytes& bytes) {
  std::string out;
  char b[8];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  }
  return out;
}

inline void SendAllRaw(int fd, base::ByteView bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The game server's side of a connection: accepts the client and reads its login
// (`login_size` bytes) before anything is pushed. -1 when no client came.
inline int AcceptGameClient(Listener& listener, size_t login_size) {
  const int c = listener.Accept();
  if (c < 0) return -1;
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  base::Bytes got(login_size);
  for (size_t done = 0; done < got.size();) {
    const ssize_t n = recv(c, got.data() + done, got.size() - done, 0);
    if (n <= 0) break;
    done += size_t(n);
  }
  return c;
}

class StandInGame {
 public:
  static constexpr int kGamePort = 12051;

  // The server starts listening at once; `dir` holds the client's image and its quit mark.
  StandInGame(VethNamespace& ns, std::filesystem::path dir, base::Bytes login, std::vector<base::Bytes> frames)
      : ns_(ns), dir_(std::move(dir)), login_(std::move(login)), pending_(frames.begin(), frames.end()) {
    ns.Inside([&] { listener_ = std::make_unique<Listener>(ns.remote(), kGamePort); });
    server_ = std::thread([this] { Serve(); });
  }
  ~StandInGame() {
    Quit();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    // A test that failed before its client started leaves the server waiting in accept:
    // shutting the listening socket down wakes it, so the test ends instead of hanging.
    if (listener_) shutdown(listener_->fd(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }
  StandInGame(const StandInGame&) = delete;
  StandInGame& operator=(const StandInGame&) = delete;

  // Queues a frame for the server to send after the login (at once when it has come).
  void Send(base::Bytes frame) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(frame));
    }
    wake_.notify_all();
  }
  // Frames sent so far.
  int Sent() const { return sent_.load(); }

  // Starts the game client: it connects, sends the login and reads until it is told to quit.
  // False when the client could not be started.
  bool StartClient() {
    std::filesystem::remove(dir_ / "quit");
    const std::string script = "exec 3<>/dev/tcp/" + ns_.remote() + "/" + std::to_string(kGamePort) +
                               " || exit 3; printf '%b' '" + Escaped(login_) + "' >&3; cat <&3 >/dev/null & reader=$!; " +
                               "while [ ! -e " + (dir_ / "quit").string() + " ]; do sleep 0.1; done; kill $reader";
    const std::filesystem::path image = dir_ / "Ostvald.exe";
    std::filesystem::copy_file("/bin/bash", image, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {image.string(), "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawn(&pid_, image.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether the server has the client's login within `limit`; false at once when the client
  // gave up (its connection was refused), so a test says so instead of waiting for frames.
  bool WaitConnected(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (connected_.load()) return true;
      if (!Running()) return connected_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return connected_.load();
  }
  std::string Address() const { return ns_.remote() + ":" + std::to_string(kGamePort); }
  // The client quits (the game is closed); the server keeps its side open.
  void Quit() {
    if (pid_ <= 0) return;
    std::ofstream(dir_ / "quit").put('x');
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void Serve() {
    const int c = AcceptGameClient(*listener_, login_.size());
    if (c < 0) return;
    connected_.store(true);
    // The frames one after another, 200 ms apart, as the game pushes them.
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        continue;
      }
      base::Bytes frame = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      SendAllRaw(c, frame);
      ++sent_;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock.lock();
    }
    lock.unlock();
    close(c);
  }

  VethNamespace& ns_;
  std::filesystem::path dir_;
  base::Bytes login_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<base::Bytes> pending_;
  bool stop_ = false;
  std::atomic<int> sent_{0};
  std::atomic<bool> connected_{false};
  std::thread server_;
  pid_t pid_ = -1;
};

}  // namespace ostvald::live_test
