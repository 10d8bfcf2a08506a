#pragma once
// The live settings behind one lock, shared by every command of the process.

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace settings {

class SettingsStore {
 public:
  // Exclusive access to the live settings while it exists. A holder that
  // unwinds by exception marks the lock damaged for the rest of the process,
  // because the settings it was changing may be half-changed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    Settings& settings() { return store_->settings_; }
    const std::filesystem::path& file() const { return store_->file_; }

   private:
    friend class SettingsStore;
    explicit Guard(SettingsStore& store);
    SettingsStore* store_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  SettingsStore(std::filesystem::path file, Settings settings)
      : file_(std::move(file)), settings_(std::move(settings)) {}

  // Waits for the lock. Fails when the lock is damaged; each caller answers
  // with its own text then. Any thread; never hold it across a blocking task.
  core::Result<Guard> lock();

  const std::filesystem::path& file() const { return file_; }
  bool damaged() const { return damaged_.load(); }

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::atomic<bool> damaged_{false};
  Settings settings_;
};

// Copies the live settings, applies the settings command to the copy, saves
// the copy and only then makes it live; replies with the command's value. On
// any error the live settings and the file stay as they were.
core::Result<core::Json> change_settings(SettingsStore::Guard& guard, std::string_view command,
                                         const core::Json& args);

}  // namespace settings
