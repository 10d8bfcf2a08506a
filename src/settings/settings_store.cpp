/*
 * Hands out the live settings through a movable Guard and runs a settings command under it.
 */
#include "settings/settings_store.hpp"

#include "settings/settings_commands.hpp"

namespace settings {

SettingsStore::Guard::Guard(SettingsStore& store)
    : store_(&store), lock_(store.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

// The moved-from lock owns nothing, so the old guard's destructor cannot mark damage.
SettingsStore::Guard::Guard(Guard&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), exceptions_at_lock_(other.exceptions_at_lock_) {}

// Comparing counts lets a guard taken during an unwinding already under way end normally. The mark
// is set before lock_ releases the mutex.
SettingsStore::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) store_->damaged_ = true;
}

core::Result<SettingsStore::Guard> SettingsStore::lock() {
  // Locking comes first, so a waiting thread sees a mark left by the previous holder.
  Guard guard(*this);
  if (damaged_) return core::fail("settings lock damaged");
  return guard;
}

core::Result<core::Json> change_settings(SettingsStore::Guard& guard, std::string_view command,
                                         const core::Json& args) {
  Settings copy = guard.settings();
  ASSIGN_OR_RETURN(core::Json reply, apply_settings_command(copy, command, args));
  RETURN_IF_ERROR(save_settings(guard.file(), copy));
  guard.settings() = std::move(copy);
  return reply;
}

}  // namespace settings
