/*
 * Turns a timed wait for a named lock into the held lock or a message.
 */
#include "launch/launch_update_lock.hpp"

namespace launch {

core::Result<LaunchUpdateLock> acquire_launch_update_lock(std::chrono::milliseconds wait) {
  auto lock = platform::NamedLock::acquire(kLaunchUpdateLockName, wait);
  if (!lock) return core::fail("Az indítási zárolás nem hozható létre.");
  // An empty inner value means the wait ran out.
  if (!*lock) return core::fail("Egy másik launcher még indít vagy frissít. Próbáld újra később.");
  return std::move(**lock);
}

}  // namespace launch
