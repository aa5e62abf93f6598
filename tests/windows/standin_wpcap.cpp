// A stand-in for the capture driver's wpcap.dll, for the Windows tests only: built as
// wpcap.dll and placed in the Wine prefix's System32\Npcap folder, so the program loads it
// the way it loads the real one. It exports the libpcap calls the program makes and
// behaves as the real library does towards them:
//   - the device list holds the system's network adapters as "\Device\NPF_{GUID}" (so the
//     program's matching of the default-route adapter is exercised) and the loopback
//     adapter "\Device\NPF_Loopback" with the loopback flag, each with its addresses;
//   - pcap_open_live refuses a device that is not in the list, as the driver does;
//   - every adapter but the loopback one receives the packets of the capture file named by
//     OSTVALD_STANDIN_PCAP (classic PCAP, either byte order, micro- or nanoseconds), with
//     their recorded time stamps and at their recorded pace from the moment the adapter is
//     opened (OSTVALD_STANDIN_PACE, a factor, speeds that up: 10 serves ten times faster);
//   - pcap_next_ex returns 1 with a packet, 0 when the read time-out passes without one
//     (also after the last packet: the adapter stays open and quiet), -2 after
//     pcap_breakloop (which also ends a wait at once), -1 with pcap_geterr's text;
//   - pcap_compile accepts the filter language's port primitives ("tcp port 12051",
//     "port 53", "udp dst port 1", "tcp", "ip6", joined by and/or/not and parentheses; an
//     empty filter takes everything) and refuses anything else with libpcap's message;
//     pcap_setfilter takes a copy, so the compiled program can be freed at once, and the
//     filter applies to the packets that arrive after it.
// When the last packet of the file has been delivered, the file "<capture file>.served" is
// written (the number of packets the file held, and of those the filters let through), so
// that a test knows the session has been served in full.
// Nothing here sends a packet: no send or inject call exists.
#define pcap_EXPORTS  // the header's declarations become this DLL's exports
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCaptureEnv = "OSTVALD_STANDIN_PCAP";
constexpr const char* kPaceEnv = "OSTVALD_STANDIN_PACE";
constexpr const char* kLoopbackName = "\\Device\\NPF_Loopback";
constexpr const char* kDevicePrefix = "\\Device\\NPF_";

void SetErr(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, PCAP_ERRBUF_SIZE, format, args);
  va_end(args);
}

std::string Utf8(const wchar_t* w) {
  if (w == nullptr || *w == 0) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

std::optional<std::string> Env(const char* name) {
  const DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string value(n, '\0');
  const DWORD got = GetEnvironmentVariableA(name, value.data(), n);
  value.resize(got);
  return value;
}

// --- The device list ----------------------------------------------------------------------

struct DeviceEntry {
  std::string name, description;
  bpf_u_int32 flags = 0;
  std::vector<std::vector<unsigned char>> addresses;  // sockaddr_in / sockaddr_in6, as the system gave them
};

bool ListDevices(std::vector<DeviceEntry>& out, char* errbuf) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 5 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR && rc != ERROR_NO_DATA) {
    SetErr(errbuf, "GetAdaptersAddresses failed: error %lu", rc);
    return false;
  }
  if (rc == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
      if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->AdapterName == nullptr) continue;
      DeviceEntry d;
      d.name = std::string(kDevicePrefix) + a->AdapterName;
      d.description = Utf8(a->Description);
      if (a->OperStatus == IfOperStatusUp) d.flags |= PCAP_IF_UP | PCAP_IF_RUNNING;
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(u->Address.lpSockaddr);
        if (bytes != nullptr && u->Address.iSockaddrLength > 0) d.addresses.emplace_back(bytes, bytes + u->Address.iSockaddrLength);
      }
      out.push_back(std::move(d));
    }
  }
  out.push_back({kLoopbackName, "Adapter for loopback traffic capture", PCAP_IF_LOOPBACK | PCAP_IF_UP | PCAP_IF_RUNNING, {}});
  return true;
}

// --- Frames and the filter ----------------------------------------------------------------

struct FrameInfo {
  bool ip4 = false, ip6 = false, tcp = false, udp = false;
  uint16_t src_port = 0, dst_port = 0;
};

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void DecodeIp(const uint8_t* p, size_t n, FrameInfo& f) {
  if (n < 1) return;
  uint8_t proto = 0;
  size_t header = 0;
  if ((p[0] >> 4) == 4 && n >= 20) {
    f.ip4 = true;
    header = size_t(p[0] & 0x0F) * 4;
    proto = p[9];
    if ((Be16(p + 6) & 0x1FFF) != 0) return;  // a later fragment has no transport header
  } else if ((p[0] >> 4) == 6 && n >= 40) {
    f.ip6 = true;
    header = 40;
    proto = p[6];  // as the filter language does: no walk over extension headers
  } else {
    return;
  }
  f.tcp = proto == 6;
  f.udp = proto == 17;
  if ((f.tcp || f.udp) && n >= header + 4) {
    f.src_port = Be16(p + header);
    f.dst_port = Be16(p + header + 2);
  } else {
    f.tcp = f.udp = false;
  }
}

FrameInfo DecodeFrame(int link_type, const uint8_t* p, size_t n) {
  FrameInfo f;
  switch (link_type) {
    case DLT_EN10MB: {
      size_t off = 12;
      while (n >= off + 2 && (Be16(p + off) == 0x8100 || Be16(p + off) == 0x88A8)) off += 4;
      if (n >= off + 2 && (Be16(p + off) == 0x0800 || Be16(p + off) == 0x86DD)) DecodeIp(p + off + 2, n - off - 2, f);
      break;
    }
    case 12:   // raw IP, as the library may number it
    case 14:
    case 101:
      DecodeIp(p, n, f);
      break;
    case DLT_LINUX_SLL:
      if (n >= 16) DecodeIp(p + 16, n - 16, f);
      break;
    case 276:  // Linux cooked v2
      if (n >= 20) DecodeIp(p + 20, n - 20, f);
      break;
    case DLT_NULL:
      if (n >= 4) DecodeIp(p + 4, n - 4, f);
      break;
    default:
      break;
  }
  return f;
}

// A compiled filter: a tree of primitives.
struct Node {
  enum Kind { kAll, kPort, kProto, kAnd, kOr, kNot } kind = kAll;
  enum Proto { kAny, kTcp, kUdp, kIp, kIp6 } proto = kAny;
  enum Dir { kEither, kSrc, kDst } dir = kEither;
  int port = 0;
  std::unique_ptr<Node> left, right;

  bool Match(const FrameInfo& f) const {
    switch (kind) {
      case kAll: return true;
      case kAnd: return left->Match(f) && right->Match(f);
      case kOr: return left->Match(f) || right->Match(f);
      case kNot: return !left->Match(f);
      case kProto:
        return (proto == kTcp && f.tcp) || (proto == kUdp && f.udp) || (proto == kIp && f.ip4) ||
               (proto == kIp6 && f.ip6);
      case kPort: {
        const bool transport = proto == kTcp ? f.tcp : proto == kUdp ? f.udp : (f.tcp || f.udp);
        if (!transport) return false;
        return (dir != kDst && f.src_port == port) || (dir != kSrc && f.dst_port == port);
      }
    }
    return false;
  }
};

class FilterParser {
 public:
  explicit FilterParser(const std::string& text) {
    std::string token;
    for (char c : text) {
      if (c == '(' || c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!token.empty()) tokens_.push_back(std::move(token)), token.clear();
        if (c == '(' || c == ')') tokens_.emplace_back(1, c);
      } else {
        token += char(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!token.empty()) tokens_.push_back(std::move(token));
  }

  // The tree, or null with the reason in `error`.
  std::unique_ptr<Node> Parse(std::string& error) {
    if (tokens_.empty()) return std::make_unique<Node>();  // the empty filter takes everything
    auto node = Or();
    if (node && pos_ != tokens_.size()) node.reset();
    if (!node) error = "can't parse filter expression: syntax error";
    return node;
  }

 private:
  bool Next(const char* word) {
    if (pos_ < tokens_.size() && tokens_[pos_] == word) return ++pos_, true;
    return false;
  }
  std::unique_ptr<Node> Join(Node::Kind kind, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }
  std::unique_ptr<Node> Or() {
    auto l = And();
    while (l && (Next("or") || Next("||"))) {
      auto r = And();
      if (!r) return nullptr;
      l = Join(Node::kOr, std::move(l), std::move(r));
    }
    return l;
  }
  std::unique_ptr<Node> And() {
    auto l = Unary();
    while (l && (Next("and") || Next("&&"))) {
      auto r = Unary();
      if (!r) return nullptr;
      l = Join(Node::kAnd, std::move(l), std::move(r));
    }
    return l;
  }
  std::unique_ptr<Node> Unary() {
    if (Next("not") || Next("!")) {
      auto inner = Unary();
      return inner ? Join(Node::kNot, std::move(inner), nullptr) : nullptr;
    }
    if (Next("(")) {
      auto inner = Or();
      return inner && Next(")") ? std::move(inner) : nullptr;
    }
    return Primitive();
  }
  std::unique_ptr<Node> Primitive() {
    auto n = std::make_unique<Node>();
    bool any = false;
    if (Next("tcp")) n->proto = Node::kTcp, any = true;
    else if (Next("udp")) n->proto = Node::kUdp, any = true;
    else if (Next("ip")) n->proto = Node::kIp, any = true;
    else if (Next("ip6")) n->proto = Node::kIp6, any = true;
    if (Next("src")) n->dir = Node::kSrc;
    else if (Next("dst")) n->dir = Node::kDst;
    if (Next("port")) {
      if (n->proto == Node::kIp || n->proto == Node::kIp6) return nullptr;  // ports need tcp or udp
      if (pos_ >= tokens_.size()) return nullptr;
      const std::string& number = tokens_[pos_++];
      if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      n->port = std::stoi(number);
      if (n->port > 65535) return nullptr;
      n->kind = Node::kPort;
      return n;
    }
    if (!any || n->dir != Node::kEither) return nullptr;
    n->kind = Node::kProto;
    return n;
  }

  std::vector<std::string> tokens_;
  size_t pos_ = 0;
};

// What a bpf_program's instructions point to when this library compiled it.
struct CompiledFilter {
  static constexpr uint32_t kMagic = 0x57504346;  // tells a program of ours from anything else
  uint32_t magic = kMagic;
  std::shared_ptr<const Node> root;
};

// --- The capture file ---------------------------------------------------------------------

struct Record {
  uint32_t sec = 0, usec = 0, len = 0;
  size_t offset = 0, caplen = 0;
};

struct CaptureFile {
  std::string bytes;
  int link_type = 0;
  std::vector<Record> records;
};

bool ReadCaptureFile(const std::string& path, int snaplen, CaptureFile& out, char* errbuf) {
  std::ifstream in(Wide(path).c_str(), std::ios::binary);
  if (!in) {
    SetErr(errbuf, "stand-in capture driver: cannot open %s (%s)", path.c_str(), kCaptureEnv);
    return false;
  }
  out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const uint8_t*>(out.bytes.data());
  const size_t n = out.bytes.size();
  if (n < 24) {
    SetErr(errbuf, "stand-in capture driver: %s is not a classic capture file", path.c_str());
    return false;
  }
  const uint32_t le = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  bool big = false, nano = false;
  if (le == 0xA1B2C3D4 || le == 0xA1B23C4D) {
    nano = le == 0xA1B23C4D;
  } else if (le == 0xD4C3B2A1 || le == 0x4D3CB2A1) {
    big = true;
    nano = le == 0x4D3CB2A1;
  } else {
    SetErr(errbuf, "stand-in capture driver: %s is not a classic capture file", path.c_str());
    return false;
  }
  auto u32 = [&](size_t at) {
    return big ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3])
               : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  out.link_type = int(u32(20) & 0x0FFFFFFF);
  for (size_t at = 24; at + 16 <= n;) {
    Record r;
    r.sec = u32(at);
    r.usec = nano ? u32(at + 4) / 1000 : u32(at + 4);
    const size_t stored = u32(at + 8);
    r.len = u32(at + 12);
    r.offset = at + 16;
    if (stored > n - r.offset) break;  // a cut-off last record, as a capture cut short leaves it
    r.caplen = snaplen > 0 && stored > size_t(snaplen) ? size_t(snaplen) : stored;
    out.records.push_back(r);
    at = r.offset + stored;
  }
  return true;
}

}  // namespace

// The handle: one open adapter.
struct pcap {
  std::shared_ptr<const CaptureFile> file;  // null on the loopback adapter, which stays quiet
  std::string served_marker;
  size_t next = 0;
  size_t delivered = 0;
  bool marker_written = false;
  Clock::time_point opened;
  uint32_t first_sec = 0, first_usec = 0;
  double pace = 1.0;
  int timeout_ms = 0;
  std::shared_ptr<const Node> filter;
  std::atomic<bool> break_loop{false};
  HANDLE wake = nullptr;
  pcap_pkthdr header{};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
};

namespace {

Clock::time_point DueTime(const pcap* p, const Record& r) {
  const double recorded = (double(r.sec) - double(p->first_sec)) + (double(r.usec) - double(p->first_usec)) / 1e6;
  const double wait = recorded > 0 ? recorded / p->pace : 0;
  return p->opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void WriteServedMarker(pcap* p) {
  if (p->marker_written) return;
  p->marker_written = true;
  std::ofstream out(Wide(p->served_marker).c_str(), std::ios::trunc);
  out << p->file->records.size() << " packets in the file, " << p->delivered << " delivered\n";
}

// Waits until `until`, or until pcap_breakloop; true when woken by it.
bool WaitUntil(pcap* p, Clock::time_point until) {
  const auto now = Clock::now();
  if (until > now) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    WaitForSingleObject(p->wake, DWORD(ms));
  }
  return p->break_loop.load();
}

}  // namespace

extern "C" {

int pcap_findalldevs(pcap_if_t** list, char* errbuf) {
  *list = nullptr;
  std::vector<DeviceEntry> devices;
  if (!ListDevices(devices, errbuf)) return -1;
  pcap_if_t** tail = list;
  for (const DeviceEntry& d : devices) {
    auto* entry = static_cast<pcap_if_t*>(std::calloc(1, sizeof(pcap_if_t)));
    entry->name = _strdup(d.name.c_str());
    entry->description = d.description.empty() ? nullptr : _strdup(d.description.c_str());
    entry->flags = d.flags;
    pcap_addr_t** addr_tail = &entry->addresses;
    for (const auto& bytes : d.addresses) {
      auto* a = static_cast<pcap_addr_t*>(std::calloc(1, sizeof(pcap_addr_t)));
      a->addr = static_cast<sockaddr*>(std::calloc(1, std::max(bytes.size(), sizeof(sockaddr_storage))));
      std::memcpy(a->addr, bytes.data(), bytes.size());
      *addr_tail = a;
      addr_tail = &a->next;
    }
    *tail = entry;
    tail = &entry->next;
  }
  return 0;
}

void pcap_freealldevs(pcap_if_t* list) {
  while (list != nullptr) {
    pcap_if_t* next = list->next;
    std::free(list->name);
    std::free(list->description);
    for (pcap_addr_t* a = list->addresses; a != nullptr;) {
      pcap_addr_t* next_addr = a->next;
      std::free(a->addr);
      std::free(a);
      a = next_addr;
    }
    std::free(list);
    list = next;
  }
}

pcap_t* pcap_open_live(const char* device, int snaplen, int /*promisc*/, int to_ms, char* errbuf) {
  std::vector<DeviceEntry> devices;
  if (!ListDevices(devices, errbuf)) return nullptr;
  const DeviceEntry* found = nullptr;
  for (const DeviceEntry& d : devices) {
    if (device != nullptr && _stricmp(d.name.c_str(), device) == 0) found = &d;
  }
  if (found == nullptr) {
    SetErr(errbuf, "Error opening adapter: The system cannot find the device specified. (20)");
    return nullptr;
  }
  auto p = std::make_unique<pcap>();
  p->timeout_ms = to_ms;
  p->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!(found->flags & PCAP_IF_LOOPBACK)) {
    const auto path = Env(kCaptureEnv);
    if (!path || path->empty()) {
      SetErr(errbuf, "stand-in capture driver: %s names no capture file", kCaptureEnv);
      CloseHandle(p->wake);
      return nullptr;
    }
    auto file = std::make_shared<CaptureFile>();
    if (!ReadCaptureFile(*path, snaplen, *file, errbuf)) {
      CloseHandle(p->wake);
      return nullptr;
    }
    if (!file->records.empty()) {
      p->first_sec = file->records.front().sec;
      p->first_usec = file->records.front().usec;
    }
    p->file = std::move(file);
    p->served_marker = *path + ".served";
    if (const auto pace = Env(kPaceEnv)) {
      const double v = std::atof(pace->c_str());
      if (v > 0) p->pace = v;
    }
  }
  p->opened = Clock::now();
  return p.release();
}

int pcap_next_ex(pcap_t* p, pcap_pkthdr** header, const u_char** data) {
  const auto deadline = p->timeout_ms > 0 ? Clock::now() + std::chrono::milliseconds(p->timeout_ms) : Clock::time_point::max();
  for (;;) {
    if (p->break_loop.exchange(false)) return PCAP_ERROR_BREAK;
    if (p->file == nullptr || p->next >= p->file->records.size()) {
      if (p->file != nullptr) WriteServedMarker(p);
      if (WaitUntil(p, deadline)) continue;
      return 0;
    }
    const Record& r = p->file->records[p->next];
    const auto due = DueTime(p, r);
    if (Clock::now() < due) {
      if (WaitUntil(p, due < deadline ? due : deadline)) continue;
      if (Clock::now() < due) return 0;  // the read time-out passed first
    }
    ++p->next;
    const auto* bytes = reinterpret_cast<const u_char*>(p->file->bytes.data()) + r.offset;
    if (p->filter && !p->filter->Match(DecodeFrame(p->file->link_type, bytes, r.caplen))) continue;
    ++p->delivered;
    p->header.ts.tv_sec = long(r.sec);
    p->header.ts.tv_usec = long(r.usec);
    p->header.caplen = bpf_u_int32(r.caplen);
    p->header.len = r.len;
    *header = &p->header;
    *data = bytes;
    if (p->next == p->file->records.size()) WriteServedMarker(p);
    return 1;
  }
}

void pcap_breakloop(pcap_t* p) {
  p->break_loop.store(true);
  SetEvent(p->wake);
}

int pcap_compile(pcap_t* p, bpf_program* program, const char* text, int /*optimize*/, bpf_u_int32 /*netmask*/) {
  std::string error;
  std::unique_ptr<Node> root = FilterParser(text != nullptr ? text : "").Parse(error);
  if (!root) {
    SetErr(p->errbuf, "%s", error.c_str());
    return -1;
  }
  auto* compiled = new CompiledFilter;
  compiled->root = std::move(root);
  program->bf_len = 1;
  program->bf_insns = reinterpret_cast<bpf_insn*>(compiled);
  return 0;
}

int pcap_setfilter(pcap_t* p, bpf_program* program) {
  const auto* compiled = program != nullptr ? reinterpret_cast<const CompiledFilter*>(program->bf_insns) : nullptr;
  if (compiled == nullptr || program->bf_len != 1 || compiled->magic != CompiledFilter::kMagic) {
    SetErr(p->errbuf, "No filter specified");
    return -1;
  }
  p->filter = compiled->root;  // shared: the program may be freed at once
  return 0;
}

void pcap_freecode(bpf_program* program) {
  if (program == nullptr) return;
  delete reinterpret_cast<CompiledFilter*>(program->bf_insns);
  program->bf_insns = nullptr;
  program->bf_len = 0;
}

int pcap_datalink(pcap_t* p) { return p->file ? p->file->link_type : DLT_NULL; }

char* pcap_geterr(pcap_t* p) { return p->errbuf; }

void pcap_close(pcap_t* p) {
  if (p == nullptr) return;
  CloseHandle(p->wake);
  delete p;
}

const char* pcap_lib_version() { return "stand-in capture driver for the tests (libpcap interface)"; }

}  // extern "C"
