#include "arguments.hpp"

#include <algorithm>
#include <charconv>

#include "core/utf8_path.hpp"

namespace release_tool {
namespace {

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

core::Result<Arguments> Arguments::parse(std::span<const std::string> args, const ArgumentRules& rules) {
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("--")) {
      out.positional_.push_back(word);
      continue;
    }
    const std::string name = word.substr(2);
    if (contains(rules.flags, name)) {
      if (!out.flags_.insert(name).second) return core::fail("option " + word + " is given twice");
      continue;
    }
    if (!contains(rules.required, name) && !contains(rules.optional, name)) {
      return core::fail("unknown option " + word);
    }
    if (i + 1 == args.size()) return core::fail("option " + word + " needs a value");
    if (!out.options_.emplace(name, args[++i]).second) return core::fail("option " + word + " is given twice");
  }
  for (std::string_view name : rules.required) {
    if (!out.options_.contains(name)) return core::fail("missing option --" + std::string(name));
  }
  if (out.positional_.size() != rules.positional) {
    return core::fail("expected " + std::to_string(rules.positional) + " positional value(s), got " +
                      std::to_string(out.positional_.size()));
  }
  return out;
}

// The name must be in the map, as the iterator is dereferenced directly; an optional one goes
// through find().
const std::string& Arguments::get(std::string_view name) const { return options_.find(name)->second; }

std::filesystem::path Arguments::path(std::string_view name) const { return core::path_from_utf8(get(name)); }

std::optional<std::string> Arguments::find(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

core::Result<std::uint64_t> parse_decimal(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr must reach the end: `12x` yields 12 but stops at the x. 2^64 itself sets ec to a range
  // error.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return core::fail(std::string(what) + " must be a decimal number below 2^64, got \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace release_tool
