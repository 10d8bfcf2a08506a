#pragma once
// A lock shared by the processes of one user, named like a Windows "Local\"
// mutex. The kernel drops it when its holder dies, so an abandoned lock counts
// as free.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/native_handle.hpp"

namespace platform {

class NamedLock {
 public:
  // Takes the lock `name` (for example "Kestrova.H5.LaunchAndUpdate.v1"),
  // polling until `wait` has passed. Gives nullopt when another holder keeps
  // it for the whole wait and an error when the lock cannot be created.
  // Blocks for at most `wait`; any thread.
  static core::Result<std::optional<NamedLock>> acquire(std::string_view name,
                                                        std::chrono::milliseconds wait);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

 private:
  explicit NamedLock(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace platform
