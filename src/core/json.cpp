/*
 * Reads JSON text into a DOM under stricter rules than the library's own, gives typed access to
 * the members of a record, and writes values back out. parse_json checks the raw text, then lets
 * nlohmann's SAX parser drive StrictBuilder, which fills the root value and keeps the first error.
 * Record::read then maps declared names to pointers into that DOM, and the typed getters go
 * through index_of and require, so an absent or mistyped member ends as an error text naming it.
 * Library exceptions from writing are turned into failed results in dump_with.
 */
#include "core/json.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace core {
namespace {

// Counts containers open at once: the 512th nested one is accepted, the 513th refused. The error
// text in StrictBuilder::open spells the number out and must change with it.
constexpr std::size_t kMaxDepth = 512;

// Strips nlohmann's "[json.exception.parse_error.101] " tag: the user gets the
// description, not the library's bookkeeping.
// The text may quote the offending input, which need not be valid UTF-8;
// bad bytes are written as \xNN so the text itself can travel in JSON.
std::string reader_text(const std::string& what) {
  std::string_view text = what;
  // Only a leading bracketed tag is cut; a text without one, or without the closing "] ", is kept
  // whole.
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return escape_invalid_utf8(text);
}

// A literal with neither a point nor an exponent: "18446744073709551616" counts as an integer,
// "1.5" and "1e3" do not.
bool is_integer_literal(const std::string& raw) {
  return raw.find_first_of(".eE") == std::string::npos;
}

// Builds the DOM like nlohmann's own builder, but refuses duplicate keys and,
// when asked, integer literals that do not fit 64 bits.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, IntegerOverflow overflow) : root_(root), overflow_(overflow) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  // The lexer also reports an integer literal here when it fits neither 64-bit type, so the raw
  // text has to tell the two cases apart. 18446744073709551616 (2^64) is refused under
  // IntegerOverflow::refuse and stored as a rounded double under as_float; 1.5 is stored in both
  // modes.
  bool number_float(number_float_t v, const string_t& raw) {
    if (overflow_ == IntegerOverflow::refuse && is_integer_literal(raw)) {
      error_ = "number out of range: " + raw;
      return false;
    }
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Json& object = *stack_.back();
    // Earlier members are already in the object when the next key arrives, so {"a":1,"a":2} stops
    // at the second "a". Without this check place() would overwrite the first value silently.
    if (object.contains(k)) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false ends the parse; the text stays in error_ for parse_json to pick up.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_text(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Json& root_;
  IntegerOverflow overflow_;
  // The pointers stay valid because only the innermost container receives values: an array can
  // reallocate its elements only after the containers inside it are closed and popped.
  std::vector<Json*> stack_;       // open containers, innermost last
  // Grows and shrinks together with stack_; the entry of an array stays empty and unused.
  std::vector<std::string> keys_;  // current key per open container
  std::string error_;

  // Stores a finished scalar or a new empty container where it belongs and returns its final
  // address, which open() needs in order to fill the container in place. With nothing open, the
  // value is the root.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // Checked before anything is placed, so both stacks keep equal length when the container is
    // refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than 512 levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
};

// An indent of -1 gives compact output. Non-ASCII characters are written as they are, and the
// strict handler makes the library throw on invalid UTF-8, which becomes a failed result here.
template <class J>
Result<std::string> dump_with(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    return fail(reader_text(ex.what()));
  }
}

// The checks on the text itself before the lexer reads it.
Status check_json_text(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark silently; our files must not have one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("parse error at line 1, column 1: a byte-order mark is not allowed before the JSON value");
  }
  // A raw NUL is never valid JSON, but the lexer would take it for the end of
  // the input and accept what came before it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The position counts from 1, so a NUL as the first byte is reported at byte 1.
    return fail("parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not allowed in JSON text");
  }
  return {};
}

}  // namespace

// The builder fills `root` through a reference while the parser runs. On failure the partly built
// value is dropped and only the builder's text is returned, or "invalid JSON" if it left none.
Result<Json> parse_json(std::string_view text, IntegerOverflow overflow) {
  RETURN_IF_ERROR(check_json_text(text));
  Json root;
  StrictBuilder builder(root, overflow);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

Result<std::string> dump_compact(const Json& value) { return dump_with(value, -1); }
Result<std::string> dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
Result<std::string> dump_pretty(const Json& value) { return dump_with(value, 2); }
Result<std::string> dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

// Rebuilds the value recursively; the order comes from inserting into Json's map.
Json to_sorted_json(const OrderedJson& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_sorted_json(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_sorted_json(item));
    return out;
  }
  switch (value.type()) {
    case OrderedJson::value_t::string: return value.get<std::string>();
    case OrderedJson::value_t::boolean: return value.get<bool>();
    // Signed and unsigned are copied through their own types, so 18446744073709551615 keeps its
    // value.
    case OrderedJson::value_t::number_unsigned: return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_integer: return value.get<std::int64_t>();
    case OrderedJson::value_t::number_float: return value.get<double>();
    default: return nullptr;
  }
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating-point number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// The parser stores integer literals without a minus sign as unsigned, so these are the ones
// accepted, up to the limit.
Result<std::uint64_t> read_unsigned(const Json& value, std::string_view name, int bits) {
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) {
      return fail("invalid value for `" + std::string(name) + "`: " + std::to_string(v) +
                  " is out of range for a " + std::to_string(bits) + "-bit unsigned integer");
    }
    return v;
  }
  // is_number_integer() also holds for unsigned values, so this test has to follow the unsigned
  // branch.
  if (value.is_number_integer()) {
    return fail("invalid value for `" + std::string(name) + "`: " +
                std::to_string(value.get<std::int64_t>()) + " is negative, expected an unsigned integer");
  }
  return fail("invalid type for `" + std::string(name) + "`: expected an unsigned integer, found " +
              json_type_name(value));
}

Result<Record> Record::read(const Json& value, std::string_view what,
                            std::span<const std::string_view> names, Form form, Unknown unknown) {
  Record record;
  record.what_ = what;
  record.names_ = names;
  // members_ runs parallel to `names`: slot i holds the value of names[i], and nullptr means the
  // member was absent.
  record.members_.assign(names.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto pos = std::find(names.begin(), names.end(), it.key());
      if (pos == names.end()) {
        if (unknown == Unknown::refuse) {
          std::string expected;
          // For the names payload and signature this gives "`payload`, `signature`".
          for (auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
          return fail("unknown field `" + it.key() + "` in " + std::string(what) + ", expected one of " +
                      expected);
        }
        continue;
      }
      record.members_[static_cast<std::size_t>(pos - names.begin())] = &it.value();
    }
    return record;
  }
  // By position there are no optional members: the length must match exactly, so each slot gets
  // filled.
  if (value.is_array() && form == Form::object_or_array) {
    if (value.size() != names.size()) {
      return fail("invalid length " + std::to_string(value.size()) + " for " + std::string(what) +
                  ", expected " + std::to_string(names.size()) + " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) record.members_[i] = &value[i];
    return record;
  }
  return fail("invalid type for " + std::string(what) + ": expected an object, found " +
              json_type_name(value));
}

Result<std::size_t> Record::index_of(std::string_view name) const {
  auto pos = std::find(names_.begin(), names_.end(), name);
  if (pos == names_.end()) return fail("no field `" + std::string(name) + "` is declared for " + std::string(what_));
  return static_cast<std::size_t>(pos - names_.begin());
}

// An undeclared name and an absent member both give nullptr here; require() is the one that tells
// them apart. A member present as JSON null gives a non-null pointer.
const Json* Record::find(std::string_view name) const {
  auto i = index_of(name);
  return i ? members_[*i] : nullptr;
}

// Gives the full name for error texts, such as "envelope.payload".
std::string Record::describe(std::size_t i) const {
  return std::string(what_) + "." + std::string(names_[i]);
}

Result<const Json*> Record::require(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  if (members_[i] == nullptr) {
    return fail("missing field `" + std::string(names_[i]) + "` in " + std::string(what_));
  }
  return members_[i];
}

Result<std::string> Record::string(std::string_view name) const {
  // The index is needed only for describe() in the error text; require() does its own lookup and
  // reports a missing member.
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  ASSIGN_OR_RETURN(const Json* v, require(name));
  if (!v->is_string()) {
    return fail("invalid type for `" + describe(i) + "`: expected a string, found " + json_type_name(*v));
  }
  return v->get<std::string>();
}

Result<bool> Record::boolean(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  ASSIGN_OR_RETURN(const Json* v, require(name));
  if (!v->is_boolean()) {
    return fail("invalid type for `" + describe(i) + "`: expected a boolean, found " + json_type_name(*v));
  }
  return v->get<bool>();
}

Result<bool> Record::boolean_or(std::string_view name, bool fallback) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  // Only an absent member takes the fallback. An explicit null is present, so boolean() refuses it
  // as a wrong type.
  if (members_[i] == nullptr) return fallback;
  return boolean(name);
}

Result<std::uint64_t> Record::unsigned_integer(std::string_view name, int bits) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  ASSIGN_OR_RETURN(const Json* v, require(name));
  return read_unsigned(*v, describe(i), bits);
}

// The returned pointer leads into the value given to Record::read and is valid only as long as
// that value is.
Result<const Json*> Record::object(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  ASSIGN_OR_RETURN(const Json* v, require(name));
  if (!v->is_object()) {
    return fail("invalid type for `" + describe(i) + "`: expected an object, found " + json_type_name(*v));
  }
  return v;
}

Result<const Json*> Record::array(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::size_t i, index_of(name));
  ASSIGN_OR_RETURN(const Json* v, require(name));
  if (!v->is_array()) {
    return fail("invalid type for `" + describe(i) + "`: expected an array, found " + json_type_name(*v));
  }
  return v;
}

}  // namespace core
