#pragma once
// JSON vocabulary: a strict reader on nlohmann/json's SAX interface, typed
// record access with the errors of the formats we read, and the two writers.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace core {

// Objects built as maps (replies, status files): members come out in ascending
// byte order of their keys, because std::map<std::string> compares like memcmp.
using Json = nlohmann::json;
// Records written from fixed structures keep their declared member order.
using OrderedJson = nlohmann::ordered_json;

enum class IntegerOverflow {
  // An integer literal outside the 64-bit range is a reader error: the files we
  // read have no fractional numbers, so such a literal can only be a fault.
  refuse,
  // Such a literal is read as a floating-point number, which every typed
  // integer read then refuses; for arguments that came from a page's numbers.
  as_float,
};

// Parses exactly one JSON value. Only space, tab, CR and LF may surround it
// (a byte-order mark is refused), a key given twice in one object is an
// error, strings must be valid UTF-8, and nesting is limited to 512 levels.
// The error is the reader's description, with its position where it has one.
Result<Json> parse_json(std::string_view text, IntegerOverflow overflow = IntegerOverflow::refuse);


// Compact output: no whitespace at all. Fails only on a string that is not
// valid UTF-8 (possible for a path taken from the file system).
Result<std::string> dump_compact(const Json& value);
Result<std::string> dump_compact(const OrderedJson& value);
// Pretty output: two spaces per level, `"key": value`, an empty object or
// array as `{}` / `[]`, no newline after the last line.
Result<std::string> dump_pretty(const Json& value);
Result<std::string> dump_pretty(const OrderedJson& value);

// The members of a record, found by their declared names in an object or, for
// formats that accept it, by position in an array of exactly as many values.
// Every access names the member in its error text, so a reader error says
// what was wrong where ("invalid value for `concurrency`: ...").
class Record {
 public:
  enum class Form { object, object_or_array };
  enum class Unknown { ignore, refuse };

  // `names` must outlive the Record. `what` names the record in errors.
  static Result<Record> read(const Json& value, std::string_view what,
                             std::span<const std::string_view> names, Form form = Form::object,
                             Unknown unknown = Unknown::ignore);
  // A Record points into `value`: reading a temporary would leave it dangling.
  static Result<Record> read(Json&& value, std::string_view what, std::span<const std::string_view> names,
                             Form form = Form::object, Unknown unknown = Unknown::ignore) = delete;

  // Members are named as declared in `names`; a name that is not declared
  // there is a fault of the caller, reported as an error naming it, so that a
  // reader and its field list cannot drift apart.

  // The member `name`, or nullptr when absent (or not declared).
  const Json* find(std::string_view name) const;
  // The member `name`; a missing member is an error.
  Result<const Json*> require(std::string_view name) const;

  Result<std::string> string(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  // An optional boolean: absent gives `fallback`, a present value must be a boolean.
  Result<bool> boolean_or(std::string_view name, bool fallback) const;
  // A non-negative integer that fits `bits` (8, 16, 32 or 64) unsigned bits.
  Result<std::uint64_t> unsigned_integer(std::string_view name, int bits) const;
  // A value that must be an object or an array (returned as is).
  Result<const Json*> object(std::string_view name) const;
  Result<const Json*> array(std::string_view name) const;

 private:
  std::string_view what_;
  std::span<const std::string_view> names_;
  std::vector<const Json*> members_;
  Result<std::size_t> index_of(std::string_view name) const;
  std::string describe(std::size_t i) const;
};

// The same value with every object as a map: members in ascending byte order
// of their keys, the form of replies to the page.
Json to_sorted_json(const OrderedJson& value);

// Reads `value` as a non-negative integer of at most `bits` unsigned bits, with
// the reader's type and range errors; `name` says what it is.
Result<std::uint64_t> read_unsigned(const Json& value, std::string_view name, int bits);

// The JSON type of `value` as a reader error names it ("string", "boolean", ...).
std::string json_type_name(const Json& value);

}  // namespace core
