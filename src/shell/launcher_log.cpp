/*
 * Appends UTC-stamped lines to one log file per day and logs an update stage only when it differs
 * from the last one noted. Each write opens the file anew under the mutex, so a new day moves to a
 * new file without extra work. The same mutex guards the remembered stage.
 */
#include "shell/launcher_log.hpp"

#include <cstdio>
#include <fstream>

#include "platform/files.hpp"

namespace shell {
namespace {

std::string two(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", value % 100);
  return text;
}

std::string date_of(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
         two(static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) {
  return "launcher-" + date_of(std::chrono::floor<std::chrono::days>(when)) + ".log";
}

LauncherLog::LauncherLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

void LauncherLog::write(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - day)};
  std::string line = date_of(day) + "T" + two(static_cast<unsigned>(time.hours().count())) + ":" +
                     two(static_cast<unsigned>(time.minutes().count())) + ":" +
                     two(static_cast<unsigned>(time.seconds().count())) + "Z ";
  // Line breaks become spaces, so one entry stays one line: "a\r\nb" is written with two spaces
  // between the letters.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');

  std::lock_guard<std::mutex> hold(mutex_);
  // When the folder cannot be created the line is dropped, and the caller is not told.
  if (!platform::create_directories(folder_)) return;
  std::ofstream out(folder_ / log_file_name(now), std::ios::binary | std::ios::app);
  out << line;
}

void LauncherLog::note_launcher_stage(std::string_view stage, std::string_view version, std::string_view message) {
  {
    // The lock must end with this block: write() takes the same non-recursive mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the stage is compared, so a new message within the same stage is not logged.
    if (last_stage_ && *last_stage_ == stage) return;
    last_stage_ = std::string(stage);
  }
  std::string text = "launcher update: " + std::string(stage.empty() ? "(none)" : stage);
  if (!version.empty()) text += " " + std::string(version);
  if (!message.empty()) text += ": " + std::string(message);
  write(text);
}

}  // namespace shell
