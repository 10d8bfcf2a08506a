/*
 * Turns whole-second UTC times into text and reads them back from two fixed layouts. Both readers
 * pick fields out by position: number_at yields a number or -1, and the separators between the
 * fields are compared apart from that. The HTTP date reader only rearranges its text and hands it
 * to parse_utc, so the calendar and clock limits are kept in one place. Nothing is stored between
 * calls, and bad input comes back as a failed Result.
 */
#include "core/utc_time.hpp"

#include <cstdio>

namespace core {
namespace {

// The number written by `digits` characters of `text` from `at`, or -1.
int number_at(std::string_view text, std::size_t at, std::size_t digits) {
  // Callers may ask past the end of the text and get -1. Since no sign is accepted, a negative
  // result can only mean failure.
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `lower` must be a lower-case ASCII letter, because the upper-case form is computed from it.
bool is(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

}  // namespace

std::string format_utc(UtcSeconds when) {
  // floor, unlike a truncating cast, rounds towards the past, so the time of day stays
  // non-negative before 1970: one second before the epoch gives 1969-12-31T23:59:59Z.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

Result<UtcSeconds> parse_utc(std::string_view text) {
  const auto invalid = [&](const char* why) { return fail("invalid time (" + std::string(text) + "): " + why); };
  // YYYY-MM-DDTHH:MM:SS is 19 characters.
  if (text.size() < 20) return invalid("too short for a date and time with an offset");
  const int year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
  const int hour = number_at(text, 11, 2), minute = number_at(text, 14, 2), second = number_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || !is(text[10], 't') || text[13] != ':' || text[16] != ':') {
    return invalid("not in the form YYYY-MM-DDTHH:MM:SS");
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (year < 1970 || !date.ok()) return invalid("no such date");
  // A leap second (":60") is read as the last second of its minute.
  if (hour > 23 || minute > 59 || second > 60) return invalid("no such time of day");
  // The 20-character minimum guarantees that index 19 exists. Digits may then run to the end of
  // the text, which leaves an empty zone that the last branch refuses.
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return invalid("a fraction without digits");
  }
  std::chrono::minutes offset{0};
  const std::string_view zone = text.substr(at);
  if (zone.size() == 1 && is(zone[0], 'z')) {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int hours = number_at(zone, 1, 2), minutes = number_at(zone, 4, 2);
    if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return invalid("no such offset");
    offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
    // The offset is how far local time is ahead of UTC, hence the subtraction below:
    // 06:05:06+02:00 becomes 04:05:06Z.
    if (zone[0] == '-') offset = -offset;
  } else {
    return invalid("no \"Z\" or offset at the end");
  }
  const auto seconds = std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(std::min(second, 59));
  return UtcSeconds(std::chrono::sys_days(date) + seconds - offset);
}

Result<UtcSeconds> parse_http_date(std::string_view text) {
  const auto invalid = [&] { return fail("invalid HTTP date (" + std::string(text) + ")"); };
  // "Sun, 03 Jan 2027 04:23:39 GMT": 29 characters.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length is tested first because the fixed indices and substr calls rely on it.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return invalid();
  }
  const auto month = kMonths.find(text.substr(8, 3));
  // A match counts only at the start of a name: "Mar" is found at 6, giving month 3, while "arA"
  // at 7 straddles two names.
  if (month == std::string_view::npos || month % 3 != 0) return invalid();
  const int day = number_at(text, 5, 2), year = number_at(text, 12, 4);
  const int hour = number_at(text, 17, 2), minute = number_at(text, 20, 2), second = number_at(text, 23, 2);
  if (day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) return invalid();
  char rfc3339[32];
  std::snprintf(rfc3339, sizeof rfc3339, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, static_cast<int>(month / 3 + 1), day,
                hour, minute, second);
  auto read = parse_utc(rfc3339);
  // The caller sees this function's error with the original text, not parse_utc's message about
  // the rearranged one.
  if (!read) return invalid();
  return read;
}

}  // namespace core
