#pragma once
// Random parts of names that must not collide with what is already there.

#include <cstddef>
#include <string>

namespace platform {

// `length` random lower-case letters and digits, from the system's random
// source. Any thread.
std::string random_name_part(std::size_t length = 6);

}  // namespace platform
