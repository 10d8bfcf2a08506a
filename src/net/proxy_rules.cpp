// The rules of the Windows proxy settings, as the system's own HTTP stacks
// and the embedded web view read them, for the requests of our client.

#include "net/proxy_rules.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/encoding.hpp"

namespace net {
namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find_first_of(separators);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return parts;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `authority` split into host and port text ("" when none): "h:1", "[::1]:1".
std::pair<std::string_view, std::string_view> host_and_port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {authority, {}};
    const std::string_view rest = authority.substr(close + 1);
    return {authority.substr(1, close - 1), rest.size() > 1 && rest.front() == ':' ? rest.substr(1) : ""};
  }
  const auto colon = authority.rfind(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || authority.find(':') != colon || !all_digits(authority.substr(colon + 1))) {
    return {authority, {}};
  }
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// `pattern` with '*' for any run of characters, against `text`; both lower case.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int effective_port(const Url& url) { return url.port.value_or(url.scheme == "http" ? 80 : 443); }

bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  const auto parts = split(host, ".");
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), all_digits) && host.back() != '.';
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  return is_ip_literal(host) && host.substr(0, 4) == "127.";
}

bool entry_matches(std::string_view entry, const Url& target, const std::string& host) {
  if (const auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    if (core::ascii_lower(entry.substr(0, scheme_end)) != target.scheme) return false;
    entry.remove_prefix(scheme_end + 3);
  }
  auto [pattern_host, pattern_port] = host_and_port(entry);
  if (!pattern_port.empty() && pattern_port != std::to_string(effective_port(target))) return false;
  std::string pattern = core::ascii_lower(pattern_host);
  if (!pattern.empty() && pattern.front() == '.') pattern.insert(0, "*");
  return !pattern.empty() && glob_matches(pattern, host);
}

bool bypassed(const Url& target, std::string_view bypass) {
  const std::string host = core::ascii_lower(target.host);
  const auto entries = split(bypass, "; ,\t\r\n");
  const bool loopback_through_proxy = std::any_of(entries.begin(), entries.end(), [](std::string_view entry) {
    return core::equal_ignoring_ascii_case(entry, "<-loopback>");
  });
  if (!loopback_through_proxy && is_loopback(host)) return true;
  return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
    if (core::equal_ignoring_ascii_case(entry, "<local>")) {
      return host.find('.') == std::string::npos && !is_ip_literal(host);
    }
    return entry_matches(entry, target, host);
  });
}

struct ProxyEntry {
  std::string scheme;  // lower case; empty: every scheme
  std::string_view address;
};

// A proxy URL the client can use for `entry`, or empty.
std::string proxy_url(const ProxyEntry& entry) {
  std::string_view address = entry.address;
  std::string kind = entry.scheme == "socks" ? "socks4" : "http";
  if (const auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    kind = core::ascii_lower(address.substr(0, scheme_end));
    address.remove_prefix(scheme_end + 3);
    if (kind != "http" && kind != "socks4" && kind != "socks4a" && kind != "socks5" && kind != "socks5h") return {};
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const auto [host, port] = host_and_port(address);
  if (host.empty()) return {};
  const bool bracketed = host.find(':') != std::string_view::npos;
  const std::string shown_host = bracketed ? "[" + std::string(host) + "]" : std::string(host);
  const std::string shown_port = !port.empty() ? std::string(port) : kind == "http" ? "80" : "1080";
  return kind + "://" + shown_host + ":" + shown_port;
}

}  // namespace

std::string proxy_for(const Url& target, std::string_view proxies, std::string_view bypass) {
  if (bypassed(target, bypass)) return {};
  std::vector<ProxyEntry> entries;
  for (std::string_view part : split(proxies, "; \t\r\n")) {
    const auto equals = part.find('=');
    const auto scheme_end = part.find("://");
    if (equals != std::string_view::npos && (scheme_end == std::string_view::npos || equals < scheme_end)) {
      entries.push_back({core::ascii_lower(part.substr(0, equals)), part.substr(equals + 1)});
    } else {
      entries.push_back({"", part});
    }
  }
  const auto pick = [&](std::string_view scheme) -> const ProxyEntry* {
    for (const ProxyEntry& entry : entries) {
      if (entry.scheme == scheme && !entry.address.empty()) return &entry;
    }
    return nullptr;
  };
  const ProxyEntry* chosen = pick(target.scheme);
  if (chosen == nullptr) chosen = pick("");
  if (chosen == nullptr) chosen = pick("socks");
  if (chosen == nullptr || core::equal_ignoring_ascii_case(chosen->address, "DIRECT")) return {};
  return proxy_url(*chosen);
}

}  // namespace net
