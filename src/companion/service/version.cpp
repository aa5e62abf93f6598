/*
 * Splits version texts into three numbers and a pre-release text, and orders them. Compare
 * normalizes both sides first and goes on to ComparePre only when the numbers tie and both have a
 * pre-release. Unreadable text raises no error: it counts as 0 among the numbers and as a word in
 * the pre-release.
 */
#include "companion/service/version.h"

#include <algorithm>

#include "base/text.h"

#ifndef OSTVALD_VERSION
#define OSTVALD_VERSION "0.2.0-beta.29"
#endif
#ifndef OSTVALD_CHANNEL
#define OSTVALD_CHANNEL "beta"
#endif

namespace ostvald::companion {
namespace {

// A decimal piece; anything else, an overflowing one included, reads as 0.
int64_t PieceNumber(std::string_view s) {
  if (!base::AllDigits(s)) return 0;
  int64_t v = 0;
  for (char c : s) {
    // Tested before multiplying, with room for a last digit of 9: the largest v let through,
    // 922337203685477579, gives at most 9223372036854775799, which still fits.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric pieces of any length: fewer digits (leading zeros aside) is smaller.
int CompareDigits(std::string_view a, std::string_view b) {
  // For a piece of zeros alone the search gives npos, which min cuts to the size: "0" and "000"
  // both become empty and compare equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer piece is larger, so "100" beats "29" with no conversion that
  // could overflow.
  if (a.size() != b.size()) return Sign(a.size(), b.size());
  return Sign(a.compare(b), 0);
}

int ComparePre(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    const bool na = base::AllDigits(pa), nb = base::AllDigits(pb);
    int c = 0;
    if (na && nb) {
      c = CompareDigits(pa, pb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = Sign(pa.compare(pb), 0);
    }
    if (c != 0) return c;
    const bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // The pieces so far are equal. "beta" against "beta.1" gives Sign(0, 1), so -1; if both end
    // here the result is 0.
    if (!more_a || !more_b) return Sign(int(more_a), int(more_b));
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::string_view Version() { return OSTVALD_VERSION; }
std::string_view Channel() { return OSTVALD_CHANNEL; }

std::string Normalize(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return std::string(v);
}

VersionParts SplitPre(std::string_view v) {
  VersionParts parts;
  // The first dash splits, so later ones stay in the pre-release, and its dots are gone before the
  // numbers are read.
  const size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    parts.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  for (size_t i = 0; i < parts.numbers.size(); ++i) {
    const size_t dot = v.find('.');
    parts.numbers[i] = PieceNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

int Compare(std::string_view a, std::string_view b) {
  const VersionParts pa = SplitPre(Normalize(a)), pb = SplitPre(Normalize(b));
  for (size_t i = 0; i < pa.numbers.size(); ++i)
    if (int c = Sign(pa.numbers[i], pb.numbers[i]); c != 0) return c;
  if (pa.pre.empty() || pb.pre.empty()) return Sign(int(pa.pre.empty()), int(pb.pre.empty()));
  return ComparePre(pa.pre, pb.pre);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (std::string_view t = TrimSpace(v); !t.empty()) return std::string(t);
  return {};
}

}  // namespace ostvald::companion
