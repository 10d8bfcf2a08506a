#pragma once
// The command line of one subcommand: `--name value` options and positional
// values, checked against what the subcommand accepts.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace release_tool {

// What a subcommand accepts. Every option takes one value but the flags,
// which take none.
struct ArgumentRules {
  std::span<const std::string_view> required;
  std::span<const std::string_view> optional;
  std::size_t positional = 0;  // exactly this many positional values
  std::span<const std::string_view> flags = {};
};

class Arguments {
 public:
  // Reads `args` (the words after the subcommand). An unknown option, an
  // option without a value or given twice, a missing required option or the
  // wrong number of positional values is an error; its text says which.
  static core::Result<Arguments> parse(std::span<const std::string> args, const ArgumentRules& rules);

  // The value of a required option (parse() made sure it is there).
  const std::string& get(std::string_view name) const;
  // The value of a required option that names a file or folder, read as UTF-8.
  std::filesystem::path path(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  // Whether the flag `name` was given.
  bool has_flag(std::string_view name) const { return flags_.contains(name); }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string, std::less<>> options_;
  std::set<std::string, std::less<>> flags_;
  std::vector<std::string> positional_;
};

// Decimal digits only, no sign, within 64 bits; `what` names the value in the error.
core::Result<std::uint64_t> parse_decimal(std::string_view text, std::string_view what);

}  // namespace release_tool
