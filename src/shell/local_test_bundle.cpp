/*
 * Exposes the linked-in bytes as text without copying them.
 */
#include "shell/local_test_bundle.hpp"

#include <cstddef>

namespace embedded {
extern const unsigned char local_test_bundle[];
extern const std::size_t local_test_bundle_size;
}  // namespace embedded

namespace shell {

// Length comes from the size constant: the bytes need no terminating null.
std::string_view local_test_bundle_text() {
  return {reinterpret_cast<const char*>(embedded::local_test_bundle), embedded::local_test_bundle_size};
}

}  // namespace shell
