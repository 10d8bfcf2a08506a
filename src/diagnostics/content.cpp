/*
 * Maps a command name to a fixed JSON reply; nullopt means an unknown name, unlike the JSON null
 * that get_account answers.
 */
#include "diagnostics/content.hpp"

namespace diagnostics {

std::optional<core::Json> content_answer(std::string_view name) {
  if (name == "launcher_news" || name == "launcher_socials" || name == "get_game_proxies") {
    return core::Json::array();
  }
  if (name == "get_account") return core::Json(nullptr);
  if (name == "get_captcha_config") return core::Json{{"configured", false}, {"enabled", false}};
  return std::nullopt;
}

}  // namespace diagnostics
