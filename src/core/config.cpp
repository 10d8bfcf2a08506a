/*
 * Builds the list of release origins from the configured one and its mirrors, stopping with an
 * error at the first that is not https.
 */
#include "core/config.hpp"

#include <algorithm>

#include "core/encoding.hpp"

namespace core {

Result<std::vector<std::string>> release_origins(const Config& config) {
  std::vector<std::string> origins;
  const auto add = [&](std::string_view origin) -> Status {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    constexpr std::string_view kScheme = "https://";
    if (origin.size() <= kScheme.size() || !equal_ignoring_ascii_case(origin.substr(0, kScheme.size()), kScheme)) {
      return fail("Nem https kiadási forrás: " + std::string(origin));
    }
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.emplace_back(origin);
    return {};
  };
  RETURN_IF_ERROR(add(config.release_origin));
  for (const std::string& mirror : config.release_mirrors) RETURN_IF_ERROR(add(mirror));
  return origins;
}

}  // namespace core
