// The server library parses request lines, headers and ranges and writes responses; this
// file keeps everything else in its own hands. It replaces the library's per-connection
// loop (its read time-outs restart with every byte, and it would read bodies of any size)
// with a connection of its own: a byte stream with deadlines and byte budgets that records
// the request head exactly as received, a keep-alive loop that yields under pressure, and a
// body reader with a size limit. The library's pre-routing hook is where every request is
// judged and answered, so the library itself never reads a body.
#include "companion/http/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "base/ascii.h"
#include "companion/http/connection_socket.h"
#include "companion/http/request_head.h"

// The connection below takes over the library's per-connection loop (a private virtual) and
// calls its request processing: both are this version's internals, so another version must
// be checked against this file before it is used.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the loopback server relies on cpp-httplib 0.11.4's connection internals");

namespace ostvald::companion {
namespace {

namespace sock = connection_socket;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollSlice{100};
// Chunk sizes, extensions and trailers of a chunked body, beyond its content.
constexpr size_t kFramingAllowance = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
constexpr milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 256 * 1024;

int MillisUntil(Clock::time_point t, milliseconds cap) {
  const auto left = std::chrono::duration_cast<milliseconds>(t - Clock::now());
  return int(std::clamp(left, milliseconds(0), cap).count());
}

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'";

void AddSecurityHeaders(httplib::Response& res) {
  res.headers.erase("Content-Security-Policy");
  res.headers.erase("X-Frame-Options");
  res.headers.erase("X-Content-Type-Options");
  res.headers.erase("Referrer-Policy");
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

void Refuse(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(refusal.text + "\n", "text/plain; charset=utf-8");
}

std::string DefaultText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "404 page not found";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 414: return "request uri too long";
    case 416: return "range not satisfiable";
    case 431: return "request header fields too large";
    default: return "request refused";
  }
}

enum class BodyError { kTooLarge, kTimeout, kMalformed };

// What the server knows about the request being served on a connection.
struct Exchange {
  std::optional<RequestHead> head;  // empty when the head did not parse
  bool close_after = false;         // close the connection once the answer is written
};

// One accepted connection: the byte stream the library reads requests from and writes
// answers to. Reads have a deadline and a byte budget per phase of the request; the head's
// bytes are kept exactly as the library consumed them (it reads the head one byte at a
// time, so they end where the head ends).
class Connection final : public httplib::Stream {
 public:
  Connection(sock::Socket fd, const ServerLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), limits_(limits), stopping_(stopping) {
    sock::Prepare(fd_);
  }

  void BeginRequest() {
    start_ = Clock::now();
    phase_ = Phase::kHead;
    deadline_ = start_ + limits_.header_timeout;
    budget_ = limits_.max_head;
    head_bytes_.clear();
    exchange_ = Exchange{};
    write_deadline_.reset();
    timed_out_ = over_budget_ = false;
  }

  // The library has read the whole head.
  void HeadRead() {
    auto head = ParseRequestHead(head_bytes_);
    if (head) exchange_.head = std::move(*head);
    phase_ = Phase::kBody;
    deadline_ = start_ + limits_.request_timeout;
    budget_ = limits_.max_body + kFramingAllowance;
  }

  void BeginResponse() {
    phase_ = Phase::kRespond;
    write_deadline_ = Clock::now() + limits_.write_timeout;
  }

  Exchange& exchange() { return exchange_; }
  bool timed_out() const { return timed_out_; }
  bool HeadOverBudget() const { return over_budget_ && phase_ == Phase::kHead; }

  std::expected<std::string, BodyError> ReadBody(const Admission& admission) {
    std::string body;
    if (admission.framing == BodyFraming::kLength) {
      if (!ReadExactly(size_t(admission.length), body)) return std::unexpected(ReadFailure());
      return body;
    }
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return std::unexpected(ReadFailure());
      auto size = ChunkSize(line);
      if (!size) return std::unexpected(BodyError::kMalformed);
      if (*size > limits_.max_body - body.size()) return std::unexpected(BodyError::kTooLarge);
      if (*size == 0) break;
      if (!ReadExactly(size_t(*size), body)) return std::unexpected(ReadFailure());
      std::string end;
      if (!ReadLine(end)) return std::unexpected(ReadFailure());
      if (!end.empty()) return std::unexpected(BodyError::kMalformed);
    }
    for (;;) {  // trailer fields, ignored
      std::string line;
      if (!ReadLine(line)) return std::unexpected(ReadFailure());
      if (line.empty()) return body;
    }
  }

  bool ClientGone() const { return sock::PeerGone(fd_); }

  // Between requests of a kept-alive connection: true when the next request has begun
  // arriving; false when the connection idled out, the server stops, or other connections
  // wait for a worker.
  bool WaitForNextRequest(const std::function<bool()>& others_waiting) {
    if (pos_ < len_) return true;
    const auto until = Clock::now() + limits_.idle_timeout;
    for (;;) {
      if (stopping_ || others_waiting()) return false;
      if (Clock::now() >= until) return false;
      switch (sock::WaitReadable(fd_, MillisUntil(until, kPollSlice))) {
        case sock::Wait::kReady: return true;
        case sock::Wait::kFailed: return false;
        case sock::Wait::kTimeout: break;
      }
    }
  }

  // Half-closes, then reads (and drops) what the client still sends for a moment: closing
  // with unread bytes would reset the connection and could destroy the answer before the
  // client has read it.
  void LingeringClose() {
    sock::ShutdownWrite(fd_);
    const auto until = Clock::now() + (stopping_ ? kPollSlice : kLingerTime);
    size_t drained = 0;
    char sink[4096];
    while (drained < kLingerBytes) {
      if (sock::WaitReadable(fd_, MillisUntil(until, kLingerTime)) != sock::Wait::kReady) break;
      const long n = sock::Receive(fd_, sink, sizeof sink);
      if (n <= 0) break;
      drained += size_t(n);
    }
    sock::Close(fd_);
  }

  // httplib::Stream
  bool is_readable() const override {
    if (pos_ < len_) return true;
    return sock::WaitReadable(fd_, MillisUntil(deadline_, milliseconds(limits_.request_timeout))) == sock::Wait::kReady;
  }

  bool is_writable() const override {
    return sock::WaitWritable(fd_, MillisUntil(WriteDeadline(), limits_.write_timeout)) == sock::Wait::kReady;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (phase_ == Phase::kRespond) return -1;
    if (budget_ == 0) {
      over_budget_ = true;
      return -1;
    }
    if (pos_ == len_ && !Fill()) return -1;
    const size_t n = std::min({size, len_ - pos_, budget_});
    std::memcpy(ptr, buf_ + pos_, n);
    if (phase_ == Phase::kHead) head_bytes_.append(buf_ + pos_, n);
    pos_ += n;
    budget_ -= n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = WriteDeadline();
    size_t done = 0;
    while (done < size) {
      if (Clock::now() >= deadline) return done > 0 ? ssize_t(done) : -1;
      const sock::Wait w = sock::WaitWritable(fd_, MillisUntil(deadline, milliseconds(1000)));
      if (w == sock::Wait::kFailed) return -1;
      if (w == sock::Wait::kTimeout) continue;
      const long n = sock::Send(fd_, ptr + done, size - done);
      if (n > 0) {
        done += size_t(n);
      } else if (n == sock::kFailed) {
        return -1;
      }
    }
    return ssize_t(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return socket_t(fd_); }

 private:
  enum class Phase { kHead, kBody, kRespond };

  Clock::time_point WriteDeadline() const {
    return write_deadline_ ? *write_deadline_ : Clock::now() + limits_.write_timeout;
  }

  BodyError ReadFailure() const {
    if (timed_out_) return BodyError::kTimeout;
    if (over_budget_) return BodyError::kTooLarge;
    return BodyError::kMalformed;
  }

  bool Fill() {
    pos_ = len_ = 0;
    for (;;) {
      if (stopping_) return false;
      if (Clock::now() >= deadline_) {
        timed_out_ = true;
        return false;
      }
      const sock::Wait w = sock::WaitReadable(fd_, MillisUntil(deadline_, kPollSlice));
      if (w == sock::Wait::kFailed) return false;
      if (w == sock::Wait::kTimeout) continue;
      const long n = sock::Receive(fd_, buf_, sizeof buf_);
      if (n > 0) {
        len_ = size_t(n);
        return true;
      }
      if (n != sock::kWouldBlock) return false;
    }
  }

  bool ReadExactly(size_t n, std::string& out) {
    char chunk[4096];
    while (n > 0) {
      const ssize_t got = read(chunk, std::min(n, sizeof chunk));
      if (got <= 0) return false;
      out.append(chunk, size_t(got));
      n -= size_t(got);
    }
    return true;
  }

  // A line of the chunked framing without its CR LF.
  bool ReadLine(std::string& line) {
    char c = 0;
    while (line.size() <= kMaxChunkLine) {
      if (read(&c, 1) != 1) return false;
      if (c == '\n') {
        if (line.empty() || line.back() != '\r') return false;
        line.pop_back();
        return true;
      }
      line += c;
    }
    return false;
  }

  // The hexadecimal size before any extension; nothing when it does not read.
  static std::optional<uint64_t> ChunkSize(std::string_view line) {
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 15) return std::nullopt;
    uint64_t v = 0;
    for (char c : line) {
      const int d = base::HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + uint64_t(d);
    }
    return v;
  }

  void Address(bool peer, std::string& ip, int& port) const { sock::Endpoint(fd_, peer, ip, port); }

  const sock::Socket fd_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;

  char buf_[16 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;

  Phase phase_ = Phase::kHead;
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> write_deadline_;
  size_t budget_ = 0;
  bool timed_out_ = false;
  bool over_budget_ = false;
  std::string head_bytes_;
  Exchange exchange_;
};

// The connection a worker thread is serving: the library's hooks get the request it parsed
// but not the connection, and run on the worker's thread.
thread_local Connection* t_connection = nullptr;

// Workers for connections, started as needed up to a fixed number; further connections
// wait in a queue, which idle kept-alive connections watch so they can make room.
class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(int max_workers, std::function<void()> on_idle)
      : max_workers_(std::max(1, max_workers)), on_idle_(std::move(on_idle)) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    waiting_ = int(jobs_.size());
    // Idle workers that have not woken yet are already promised to earlier connections.
    if (int(jobs_.size()) > idle_ && int(threads_.size()) < max_workers_) threads_.emplace_back([this] { Work(); });
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void on_idle() override { on_idle_(); }

  bool OthersWaiting() const { return waiting_.load() > 0; }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // shut down, and every accepted connection was served
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      waiting_ = int(jobs_.size());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const int max_workers_;
  const std::function<void()> on_idle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::atomic<int> waiting_{0};
  int idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace

class LoopbackServer::Impl final : public httplib::Server {
 public:
  Impl(RouteTable routes, std::string token, ServerLimits limits)
      : routes_(std::move(routes)), token_(std::move(token)), limits_(limits) {
    new_task_queue = [this] {
      auto* pool = new WorkerPool(limits_.max_workers, [this] {
        if (stopping_) stop();
      });
      pool_ = pool;
      return pool;
    };
    set_idle_interval(0, 100 * 1000);
#ifdef _WIN32
    // The library's Windows default asks for SO_REUSEADDR, under which another program could
    // bind the same port; the standard form for a server there is the exclusive use.
    set_socket_options([](socket_t s) {
      int yes = 1;
      setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
#endif
    set_tcp_nodelay(true);
    // Only what the answers' Keep-Alive header announces; the connection loop below keeps it.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    set_keep_alive_max_count(size_t(limits_.max_requests_per_connection));
    set_payload_max_length(limits_.max_body);
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) { return PreRoute(res); });
    set_expect_100_continue_handler([this](const httplib::Request&, httplib::Response& res) { return Expect(res); });
    set_error_handler(HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) { return FillError(res); }));
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { Finish(res); });
  }

  std::atomic<bool> stopping_{false};
  int port_ = 0;

  // The library deletes the worker pool when serving ends.
  void ForgetPool() { pool_ = nullptr; }

 private:
  bool process_and_close_socket(socket_t fd) override {
    Connection conn(sock::Socket(fd), limits_, stopping_);
    t_connection = &conn;
    for (int served = 0; served < limits_.max_requests_per_connection && !stopping_; ++served) {
      if (served > 0 && !conn.WaitForNextRequest([this] {
            WorkerPool* pool = pool_.load();
            return pool != nullptr && pool->OthersWaiting();
          }))
        break;
      conn.BeginRequest();
      bool closed = false;
      const bool last = served + 1 == limits_.max_requests_per_connection;
      const bool ok = process_request(conn, last, closed, [&conn](httplib::Request& req) {
        // Nothing here is served in parts: ranges are ignored, as HTTP allows.
        req.ranges.clear();
        // Nor compressed: over the loopback interface that only costs time (a brotli pass
        // over the page took 170 ms of each navigation, one over a page of weeks as long).
        req.headers.erase("Accept-Encoding");
        conn.HeadRead();
      });
      if (!ok || closed || conn.exchange().close_after) break;
    }
    t_connection = nullptr;
    conn.LingeringClose();
    return true;
  }

  // The route and admission of the request on this thread's connection; a refusal is
  // written into `res`.
  struct Judged {
    const Route* route;
    Admission admission;
  };
  std::optional<Judged> Judge(httplib::Response& res) {
    Connection& conn = *t_connection;
    Exchange& x = conn.exchange();
    if (!x.head) {
      Refuse(res, {400, "bad request"});
      return std::nullopt;
    }
    const Route& route = routes_.Find(x.head->path);
    auto admitted = Admit(*x.head, route.access, route.reads_body, {token_, limits_.max_body});
    if (!admitted) {
      Refuse(res, admitted.error());
      return std::nullopt;
    }
    return Judged{&route, *admitted};
  }

  HandlerResponse PreRoute(httplib::Response& res) {
    Connection& conn = *t_connection;
    auto judged = Judge(res);
    if (!judged) return HandlerResponse::Handled;
    std::string body;
    const bool has_body = judged->admission.framing != BodyFraming::kNone;
    if (has_body && judged->route->reads_body && conn.exchange().head->method == "POST") {
      auto read = conn.ReadBody(judged->admission);
      if (!read) {
        switch (read.error()) {
          case BodyError::kTooLarge: Refuse(res, {413, "request body too large"}); break;
          case BodyError::kTimeout: Refuse(res, {408, "request timeout"}); break;
          case BodyError::kMalformed: Refuse(res, {400, "bad request"}); break;
        }
        return HandlerResponse::Handled;
      }
      body = std::move(*read);
    } else if (has_body) {
      // The body stays unread; the connection cannot carry another request after it.
      conn.exchange().close_after = true;
    }
    Dispatch(conn, *judged->route, std::move(body), res);
    return HandlerResponse::Handled;
  }

  // A client that asks before sending its body learns about a refusal first.
  int Expect(httplib::Response& res) {
    if (!Judge(res)) return res.status;
    return 100;
  }

  static HandlerResponse FillError(httplib::Response& res) {
    if (res.body.empty()) {
      int status = res.status;
      if (t_connection != nullptr && t_connection->timed_out()) status = 408;
      if (t_connection != nullptr && t_connection->HeadOverBudget()) status = 431;
      Refuse(res, {status, DefaultText(status)});
    }
    return HandlerResponse::Handled;
  }

  static void Finish(httplib::Response& res) {
    AddSecurityHeaders(res);
    Connection* conn = t_connection;
    if (conn == nullptr) return;
    if (res.status >= 400) conn->exchange().close_after = true;
    if (conn->exchange().close_after) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
    conn->BeginResponse();
  }

  void Dispatch(Connection& conn, const Route& route, std::string body, httplib::Response& res) {
    const RequestHead& head = *conn.exchange().head;
    HttpRequest req;
    req.method = head.method;
    req.path = head.path;
    req.query = head.query;
    for (const HeaderField& f : head.headers) req.headers.emplace_back(f.name, f.value);
    req.body = std::move(body);
    req.client_gone = [&conn] { return conn.ClientGone(); };
    HttpResponse out;
    try {
      route.handler(req, out);
    } catch (const std::exception&) {
      out = HttpResponse{};
      PlainText(out, 500, "internal error");
    }
    res.status = out.status;
    for (auto& [name, value] : out.headers) {
      res.headers.erase(name);
      res.set_header(name, value);
    }
    const std::string type = out.content_type.empty() ? "text/plain; charset=utf-8" : out.content_type;
    if (out.parts.empty()) {
      // Moved, not copied.
      res.body = std::move(out.body);
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", type);
      return;
    }
    // Shared parts go to the socket straight from where they are kept.
    size_t length = 0;
    for (const auto& part : out.parts) length += part->size();
    res.set_content_provider(length, type,
                             [parts = std::move(out.parts)](size_t offset, size_t, httplib::DataSink& sink) {
                               for (const auto& part : parts) {
                                 if (offset < part->size()) return sink.write(part->data() + offset, part->size() - offset);
                                 offset -= part->size();
                               }
                               return false;
                             });
  }

  const RouteTable routes_;
  const std::string token_;
  const ServerLimits limits_;
  std::atomic<WorkerPool*> pool_{nullptr};
};

LoopbackServer::LoopbackServer(RouteTable routes, std::string token, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(token), limits)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

base::Status LoopbackServer::Listen() {
  const int port = impl_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Fail("listen on 127.0.0.1: no port could be bound");
  impl_->port_ = port;
  return base::Ok();
}

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

base::Status LoopbackServer::Serve() {
  if (impl_->port_ <= 0) return base::Fail("serve: not listening");
  if (impl_->stopping_) return base::Ok();
  const bool ok = impl_->listen_after_bind();
  impl_->ForgetPool();
  if (!ok && !impl_->stopping_) return base::Fail("serve on " + address() + ": the listening socket failed");
  return base::Ok();
}

void LoopbackServer::Stop() {
  impl_->stopping_ = true;
  impl_->stop();
}

}  // namespace ostvald::companion
