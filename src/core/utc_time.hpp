#pragma once
// Points in time as release records write them: RFC 3339 text in UTC.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

using UtcSeconds = std::chrono::sys_seconds;

// "2027-02-02T04:05:06Z": whole seconds, always UTC, always "Z".
std::string format_utc(UtcSeconds when);

// Reads an RFC 3339 date-time ("2027-02-02T04:05:06Z",
// "2027-02-02t06:05:06.25+02:00"): the 'T' and 'Z' in either case, an
// optional fraction (dropped: the time is rounded down to its second) and a
// "Z" or a "+hh:mm"/"-hh:mm" offset, which is taken away. Years 1970-9999.
// Fails with "invalid time (TEXT): " and the reason.
Result<UtcSeconds> parse_utc(std::string_view text);

// Reads the date of an HTTP Date header in its one current form (RFC 9110's
// IMF-fixdate, "Sun, 03 Jan 2027 04:23:39 GMT"); the weekday is not checked.
// Fails with "invalid HTTP date (TEXT)".
Result<UtcSeconds> parse_http_date(std::string_view text);

}  // namespace core
