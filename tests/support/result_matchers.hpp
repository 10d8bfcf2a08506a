#pragma once
// GoogleTest matchers for core::Result and core::Status, so that a test
// states the rule it checks:
//
//   EXPECT_THAT(save_settings(file, s), IsOk());
//   EXPECT_THAT(check_install_path(link), FailsWith("Linkelt telepítési útvonal nem használható."));
//   EXPECT_THAT(read_file(missing), FailsWith(HasSubstr("No such file")));
//
// A failing expectation prints the result: its error text, or that it
// succeeded (with the value, where it can be printed).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace core {

// How GoogleTest shows a Result in a failure message.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result) {
    *os << "error " << ::testing::PrintToString(result.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok with " << ::testing::PrintToString(*result);
  }
}

}  // namespace core

namespace kestrova_test {
namespace result_matchers_detail {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result) return true;
    *listener << "which failed with " << ::testing::PrintToString(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class FailsWithMatcher {
 public:
  explicit FailsWithMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}

  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result) {
      *listener << "which succeeded";
      return false;
    }
    *listener << "which failed with " << ::testing::PrintToString(result.error());
    ::testing::StringMatchResultListener inner;
    const bool matched = text_.MatchAndExplain(result.error(), &inner);
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with a text that ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails with a text that ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

}  // namespace result_matchers_detail

// Matches a Result or Status that succeeded.
inline ::testing::PolymorphicMatcher<result_matchers_detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(result_matchers_detail::IsOkMatcher());
}

// Matches a Result or Status that failed with exactly `text`.
inline ::testing::PolymorphicMatcher<result_matchers_detail::FailsWithMatcher> FailsWith(const std::string& text) {
  return ::testing::MakePolymorphicMatcher(
      result_matchers_detail::FailsWithMatcher(::testing::Matcher<const std::string&>(::testing::Eq(text))));
}

// Matches a Result or Status that failed with a text `text_matcher` accepts
// (HasSubstr, StartsWith, ...).
template <class M>
requires(!std::is_convertible_v<M, std::string>)::testing::PolymorphicMatcher<
    result_matchers_detail::FailsWithMatcher> FailsWith(M text_matcher) {
  return ::testing::MakePolymorphicMatcher(result_matchers_detail::FailsWithMatcher(
      ::testing::SafeMatcherCast<const std::string&>(std::move(text_matcher))));
}

}  // namespace kestrova_test
