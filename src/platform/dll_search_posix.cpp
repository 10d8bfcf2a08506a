// POSIX: the dynamic loader searches only the system's paths and the
// program's own run paths; nothing to limit.
#include "platform/dll_search.hpp"

namespace platform {

void restrict_dll_search() {}

}  // namespace platform
