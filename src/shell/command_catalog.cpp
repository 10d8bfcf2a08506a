/*
 * Exposes the embedded command catalogue as text and looks up command names in it.
 */
#include "shell/command_catalog.hpp"

#include <cstddef>

#include "core/json.hpp"

namespace embedded {
extern const unsigned char command_catalog[];
extern const std::size_t command_catalog_size;
}  // namespace embedded

namespace shell {

std::string_view command_catalog_text() {
  // The size travels with the pointer, so the bytes need no terminating zero.
  return {reinterpret_cast<const char*>(embedded::command_catalog), embedded::command_catalog_size};
}

core::Result<bool> catalog_lists(std::string_view catalog, std::string_view command) {
  auto parsed = core::parse_json(catalog);
  if (!parsed || !parsed->is_array()) return core::fail("Parancstár hiba.");
  for (const auto& entry : *parsed) {
    // An entry that is no object, or has no string "name", is passed over; it does not fail the
    // lookup.
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == command) return true;
  }
  return false;
}

}  // namespace shell
