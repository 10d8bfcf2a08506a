#pragma once
// Errors are values: an operation gives its value or one user-facing text.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace core {

// The value of an operation, or the one text the user sees when it failed.
// Only members that std::expected also has are used, so that moving to it is
// a one-line change.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
 public:
  using tl::expected<T, std::string>::expected;
  Result(const tl::expected<T, std::string>& other) : tl::expected<T, std::string>(other) {}
  Result(tl::expected<T, std::string>&& other) : tl::expected<T, std::string>(std::move(other)) {}
};

using Status = Result<void>;

// The failure side of a Result: `return core::fail("Konfiguráció írási hiba.");`
inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace core

#define KS_CONCAT_INNER(a, b) a##b
#define KS_CONCAT(a, b) KS_CONCAT_INNER(a, b)

// Returns the failure of `expr` (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                  \
  do {                                                         \
    auto&& ks_status_ = (expr);                                \
    if (!ks_status_) return ::core::fail(std::move(ks_status_).error()); \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its
// failure from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(KS_CONCAT(ks_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                     \
  if (!tmp) return ::core::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
