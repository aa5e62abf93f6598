// The alliance bookkeeping boards in the store: VS days (with a per-game-week archive), the
// member list, and one JSON document per kind for the other boards. A board that carries
// nothing never overwrites the stored one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "observe/board_json.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "storage/store.h"

namespace ostvald::storage {

// How long the week archives and the event results are kept.
inline constexpr std::chrono::hours kBookkeepingRetention{24 * 365};

base::Status SaveVsDays(Store& store, const base::Context& ctx, const observe::VsDayMap& days);
base::Result<observe::VsDayMap> LoadVsDays(Store& store, const base::Context& ctx);
base::Result<observe::VsWeekMap> LoadVsWeeks(Store& store, const base::Context& ctx);

base::Status SaveMemberList(Store& store, const base::Context& ctx, const observe::MemberListSnapshot& snap);
base::Result<observe::MemberListSnapshot> LoadMemberList(Store& store, const base::Context& ctx);

base::Status SaveDonationWeeks(Store& store, const base::Context& ctx, const observe::DonationWeekMap& weeks);
base::Result<observe::DonationWeekMap> LoadDonationWeeks(Store& store, const base::Context& ctx);

// Merges with the stored results and drops those older than a year.
base::Status SaveEvents(Store& store, const base::Context& ctx, const observe::EventsSnapshot& snap);
base::Result<observe::EventsSnapshot> LoadEvents(Store& store, const base::Context& ctx);

// One JSON document per kind.
base::Status SaveBlobJson(sqlite::Connection& db, std::string_view kind, base::Time updated, const std::string& json);
template <typename T>
base::Status SaveBlob(Store& store, std::string_view kind, base::Time updated, const T& value) {
  return SaveBlobJson(store.db(), kind, updated, observe::ToJson(value));
}
// The stored time and text of a kind; nullopt when the kind was never stored.
struct StoredBlob {
  base::Time updated;
  std::string payload;
};
base::Result<std::optional<StoredBlob>> LoadBlobText(sqlite::Connection& db, std::string_view kind);
// Reads a kind into `dest` and returns its time. A kind never stored leaves `dest` untouched
// and gives the zero time.
template <typename T>
base::Result<base::Time> LoadBlob(Store& store, std::string_view kind, T* dest) {
  auto blob = LoadBlobText(store.db(), kind);
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return base::Time{};
  if ((*blob)->payload.empty()) return (*blob)->updated;
  if (auto st = observe::ParseJson((*blob)->payload, dest); !st)
    return base::WrapFail(std::string("decode ") + std::string(kind), st.error());
  return (*blob)->updated;
}

// A kind's value; the empty value when the kind was never stored.
template <typename T>
base::Result<T> LoadBlobValue(Store& store, const base::Context& ctx, std::string_view kind) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  T value{};
  if (auto t = LoadBlob(store, kind, &value); !t) return std::unexpected(t.error());
  return value;
}

// The boards kept whole as one JSON document each. A board is described once: the kind that
// names its row, and whether a board without a time takes the time of its save. A board that
// carries nothing never overwrites the stored one.
struct BlobBoard {
  std::string_view kind;  // the name of its row
  bool stamp_save;        // a board without a time takes the time of its save
};
template <typename T>
inline constexpr BlobBoard kBlobBoard{};
template <>
inline constexpr BlobBoard kBlobBoard<observe::LeagueSnapshot>{"league", true};
template <>
inline constexpr BlobBoard kBlobBoard<observe::TrainsSnapshot>{"trains", false};
template <>
inline constexpr BlobBoard kBlobBoard<observe::TrucksSnapshot>{"trucks", true};
template <>
inline constexpr BlobBoard kBlobBoard<observe::AlliancePowerBoard>{"alliance_power", false};
template <>
inline constexpr BlobBoard kBlobBoard<observe::SkysharkBoard>{"skyshark", false};

template <typename T>
base::Status SaveBoard(Store& store, const base::Context& ctx, T snap) {
  static_assert(!kBlobBoard<T>.kind.empty(), "a board kept as a document needs its kBlobBoard row");
  if (!observe::Carries(snap)) return {};
  if (auto st = ctx.Check(); !st) return st;
  if (kBlobBoard<T>.stamp_save && snap.updated_at.IsZero()) snap.updated_at = base::Now();
  return SaveBlob(store, kBlobBoard<T>.kind, snap.updated_at, snap);
}
// The empty board when none was stored.
template <typename T>
base::Result<T> LoadBoard(Store& store, const base::Context& ctx) {
  static_assert(!kBlobBoard<T>.kind.empty(), "a board kept as a document needs its kBlobBoard row");
  return LoadBlobValue<T>(store, ctx, kBlobBoard<T>.kind);
}

// Rebuilds the VS tables of a database whose day check stops at 6, keeping its rows.
base::Status WidenVsDayCheck(sqlite::Connection& db);

}  // namespace ostvald::storage
