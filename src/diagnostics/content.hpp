#pragma once
// The content commands. In this version they answer empty or not-configured
// values; the page shows its own empty states for them.

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace diagnostics {

// The fixed reply of the content command `name` (launcher_news,
// launcher_socials, get_game_proxies, get_account, get_captcha_config), or
// nullopt for another name. Arguments are not read.
std::optional<core::Json> content_answer(std::string_view name);

}  // namespace diagnostics
