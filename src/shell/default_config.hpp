#pragma once

#include <string_view>

#include "core/config.hpp"

namespace shell {

// The Config of this build, from the build-time settings.
core::Config default_config();

// "kestrova-build-info:" and this build's record, as the executable holds it.
std::string_view build_info_record();

}  // namespace shell
