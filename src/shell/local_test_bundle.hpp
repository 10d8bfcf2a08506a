#pragma once
// The build's list of the local test bundle: the files a client folder must
// hold, byte for byte, to be run in the local test mode.

#include <string_view>

namespace shell {

// A JSON array of manifest-entry objects ({"path", "size", "sha256"}),
// embedded at build time.
std::string_view local_test_bundle_text();

}  // namespace shell
