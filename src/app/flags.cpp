/*
 * Parses flags with one or two dashes into storage that the flag set owns. String and Bool each
 * allocate a value, fill it with the default and return a reference; the record in flags_ points
 * at the same value, and Parse writes through that pointer. Define every flag before Parse, and
 * keep the set alive as long as the references are used. Usage renders the same records as help
 * text.
 */
#include "app/flags.h"

#include <memory>

#include <fmt/format.h>

namespace ostvald::app {
namespace {

// The boolean spellings the flag syntax accepts after "=".
bool ParseBoolText(std::string_view s, bool& out) {
  // The comma sets out before true is returned; an unknown spelling leaves it untouched, so the
  // flag keeps its earlier value.
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return out = false, true;
  return false;
}

}  // namespace

std::string& FlagSet::String(std::string name, std::string default_value, std::string help) {
  // Each value has its own heap allocation, so the reference stays valid when strings_ grows for
  // later flags.
  strings_.push_back(std::make_unique<std::string>(default_value));
  Flag f;
  f.help = std::move(help);
  f.default_text = std::move(default_value);
  f.str = strings_.back().get();
  flags_[std::move(name)] = f;
  return *strings_.back();
}

bool& FlagSet::Bool(std::string name, bool default_value, std::string help) {
  bools_.push_back(std::make_unique<bool>(default_value));
  Flag f;
  f.is_bool = true;
  f.help = std::move(help);
  f.default_text = default_value ? "true" : "false";
  f.boolean = bools_.back().get();
  flags_[std::move(name)] = f;
  return *bools_.back();
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or a word without a leading dash ends the flags; it and everything after it go to
    // rest_.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + long(i), args.end());
      return base::Ok();
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        rest_.assign(args.begin() + long(i) + 1, args.end());
        return base::Ok();
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Failf("bad flag syntax: {}", arg);
    std::string_view value;
    bool has_value = false;
    // Split at the first equals sign: "-in=a=b" gives the name in and the value a=b.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return base::Fail("flag: help requested", kHelpRequested);
      return base::Failf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean never takes the next word: in "-no-wait false" the flag becomes true, and the
      // word false then ends the flags.
      if (!has_value) {
        *f.boolean = true;
      } else if (!ParseBoolText(value, *f.boolean)) {
        return base::Failf("invalid boolean value \"{}\" for -{}: parse error", value, name);
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Failf("flag needs an argument: -{}", name);
      // The next word is taken as it is, even with a dash: "-in -out" sets in to "-out".
      value = args[++i];
    }
    *f.str = std::string(value);
  }
  return base::Ok();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += fmt::format("  -{}", name);
    if (!f.is_bool) out += " string";
    out += fmt::format("\n    \t{}", f.help);
    if (f.is_bool ? f.default_text == "true" : !f.default_text.empty())
      out += f.is_bool ? fmt::format(" (default {})", f.default_text)
                       : fmt::format(" (default \"{}\")", f.default_text);
    out += '\n';
  }
  return out;
}

}  // namespace ostvald::app
