#pragma once

#include "core/config.hpp"

namespace shell {

// The Config of this build, from the build-time settings.
core::Config default_config();

}  // namespace shell
