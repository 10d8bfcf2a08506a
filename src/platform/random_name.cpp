/*
 * Draws each character of a name part on its own from the random device.
 */
#include "platform/random_name.hpp"

#include <random>

namespace platform {

std::string random_name_part(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // sizeof counts the closing NUL: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string part(length, 'a');
  for (char& c : part) c = kAlphabet[pick(device)];
  return part;
}

}  // namespace platform
