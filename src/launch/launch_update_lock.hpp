#pragma once
// The lock that keeps client updates and launches of every launcher process
// of this user apart.

#include <chrono>

#include "core/result.hpp"
#include "platform/named_lock.hpp"

namespace launch {

inline constexpr const char* kLaunchUpdateLockName = "Local\\Kestrova.H5.LaunchAndUpdate.v1";
inline constexpr std::chrono::milliseconds kLaunchUpdateLockWait{30000};

// Held for a whole client job; released when it goes out of scope.
using LaunchUpdateLock = platform::NamedLock;

// Waits up to `wait` (30 s in the product) for the lock. A holder that died
// left it free. "Az indítási zárolás nem hozható létre." when the lock cannot
// be made, "Egy másik launcher még indít vagy frissít. Próbáld újra később."
// when another job keeps it for the whole wait.
core::Result<LaunchUpdateLock> acquire_launch_update_lock(std::chrono::milliseconds wait = kLaunchUpdateLockWait);

}  // namespace launch
