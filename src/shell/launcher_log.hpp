#pragma once
// The launcher's day log: one file a day, "launcher-YYYY-MM-DD.log" (UTC
// date), in the "Logs" folder of the launcher data folder. One line per
// event: client jobs starting and ending, their errors with the full text,
// the stages of a launcher self-update. No secret is ever written: the lines
// hold command names, folders, versions and error texts only.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The file name of the day of `when` (UTC): "launcher-2026-12-13.log".
std::string log_file_name(std::chrono::system_clock::time_point when);

class LauncherLog {
 public:
  // Writes into `folder`, created with its parents at the first line.
  explicit LauncherLog(std::filesystem::path folder);

  // Appends "<UTC time> <text>" (line breaks in `text` become spaces) to the
  // file of the day. A log that cannot be written loses the line; it never
  // fails the operation it tells about.
  void write(std::string_view text);

  // Writes the self-update status when it is the first one or its stage
  // differs from the last one written, so that a status polled every second
  // gives one line per stage.
  void note_launcher_stage(std::string_view stage, std::string_view version, std::string_view message);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::optional<std::string> last_stage_;  // none before the first status
};

}  // namespace shell
