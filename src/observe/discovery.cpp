// Discovery: a record of every command the decoder saw, with the keys and redacted samples
// of its parameters, written for later study of the protocol. Failures here are silent.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/sys_file.h"
#include "base/json_writer.h"
#include "observe/decoder.h"
#include "observe/sfs_values.h"
#include "sfs/redact.h"

namespace ostvald::observe {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates the file only when it does not exist yet; an existing sample is never rewritten.
bool WriteNewFile(const std::filesystem::path& path, std::string_view data) {
  const int fd = base::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (fd < 0) return false;
  bool ok = bool(base::WriteAll(fd, data, path));
  ok = base::CloseFd(fd) == 0 && ok;
  if (!ok) base::RemovePath(path);
  return ok;
}

}  // namespace

std::string SanitizeDiscoveryName(std::string_view command) {
  std::string out;
  for (size_t i = 0; i < command.size();) {
    const auto c = static_cast<unsigned char>(command[i]);
    if (c >= 0x80) {
      // One "_" per non-ASCII character: skip the rest of its UTF-8 sequence.
      out += '_';
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      size_t k = 1;
      while (k < n && i + k < command.size() && (static_cast<unsigned char>(command[i + k]) & 0xC0) == 0x80) ++k;
      i += k;
      continue;
    }
    char ch = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    out += keep ? ch : '_';
    ++i;
  }
  if (out.empty()) return "unknown";
  if (out.size() > 80) out.resize(80);
  return out;
}

std::vector<std::string> DiscoverySampleNames(std::string_view command, const sfs::SfsObject& params) {
  const std::string base = SanitizeDiscoveryName(command);
  std::vector<std::string> names{base};
  if (const int64_t cfg = FirstNumber(params, "battleFieldConfigId"); cfg > 0) names.push_back(base + ".cfg" + std::to_string(cfg));
  if (const sfs::SfsArray* users = params.GetArray("users")) names.push_back(base + ".n" + std::to_string(users->size()));
  if (command == "push.mail") {
    if (const int64_t type = FirstNumber(params, "type"); type > 0) names.push_back(base + ".t" + std::to_string(type));
  }
  if (command == "push.chat.get.system.mails") {
    if (const sfs::SfsArray* msgs = params.GetArray("msg")) {
      std::set<int64_t> seen;
      for (const sfs::SfsValue& item : msgs->Items()) {
        const sfs::SfsObject* mail = item.AsObject();
        if (!mail) continue;
        const int64_t type = FirstNumber(*mail, "type");
        if (type > 0 && seen.insert(type).second) names.push_back(base + ".t" + std::to_string(type));
      }
    }
  }
  return names;
}

void Decoder::NoteDiscovery(std::string_view command, const sfs::SfsObject& params) {
  if (command.empty()) return;
  std::lock_guard lock(mu_);
  if (discovery_dir_.empty()) return;
  auto [it, fresh] = discovery_.try_emplace(std::string(command));
  DiscoveryCommand& entry = it->second;
  if (fresh) {
    entry.command = std::string(command);
    entry.keys = params.Keys();
    std::sort(entry.keys.begin(), entry.keys.end());
  }
  ++entry.count;
  discovery_dirty_ = true;
  const std::filesystem::path dir(discovery_dir_);
  if (!params.empty() && MakeDiscoveryDirLocked()) {
    std::string sample;  // built once, only if some sample file is missing
    for (std::string& name : DiscoverySampleNames(command, params)) {
      if (discovery_samples_.contains(name)) continue;
      const auto path = dir / ("sample-" + name + ".json");
      if (std::filesystem::exists(path)) {
        discovery_samples_.insert(std::move(name));
        continue;
      }
      if (sample.empty()) sample = base::ToJson(sfs::SanitizedObject(params), 2);
      if (WriteNewFile(path, sample)) {
        entry.sample = true;
        discovery_samples_.insert(std::move(name));
      }
    }
  }
  // Rewriting the whole summary for every command would cost a file replace per frame; once
  // a second keeps it current for anyone watching, and the destructor writes the last state.
  const auto now = std::chrono::steady_clock::now();
  if (now - discovery_flushed_at_ >= std::chrono::seconds(1)) FlushDiscoveryLocked();
}

bool Decoder::MakeDiscoveryDirLocked() {
  if (!discovery_dir_made_) discovery_dir_made_ = bool(base::MakeDirs(discovery_dir_, kDirMode));
  return discovery_dir_made_;
}

void Decoder::FlushDiscovery() {
  std::lock_guard lock(mu_);
  if (discovery_dirty_) FlushDiscoveryLocked();
}

void Decoder::FlushDiscoveryLocked() {
  if (discovery_dir_.empty() || discovery_.empty()) return;
  discovery_dirty_ = false;
  discovery_flushed_at_ = std::chrono::steady_clock::now();
  const std::filesystem::path dir(discovery_dir_);
  if (!MakeDiscoveryDirLocked()) return;
  std::vector<const DiscoveryCommand*> list;
  for (const auto& [name, entry] : discovery_) list.push_back(&entry);
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) {
    return a->count != b->count ? a->count > b->count : a->command < b->command;
  });
  base::JsonWriter w(2);
  w.BeginObject().Key("commands").BeginArray();
  for (const DiscoveryCommand* c : list) {
    w.BeginObject().Field("command", c->command).Field("count", c->count);
    if (!c->keys.empty()) {
      w.Key("keys").BeginArray();
      for (const auto& k : c->keys) w.String(k);
      w.EndArray();
    }
    if (c->sample) w.Field("sampleSaved", true);
    w.EndObject();
  }
  w.EndArray().Field("updatedAt", base::FormatRfc3339(base::Now())).EndObject();
  (void)base::WriteFileAtomic(dir / "commands.json", w.str(), kFileMode);
}

}  // namespace ostvald::observe
