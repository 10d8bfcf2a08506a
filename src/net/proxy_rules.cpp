// The rules of the Windows proxy settings, as the system's own HTTP stacks
// and the embedded web view read them, and of the proxy environment
// variables, as curl reads them, for the requests of our client.

#include "net/proxy_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/encoding.hpp"

namespace net {
namespace {

// Runs of separators collapse, so no part is ever empty: "a;;b; " split at "; " gives "a" and "b".
// The parts are views into `text` and stay valid only as long as the characters behind it.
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

// Empty text is not a number here, which lets callers use this single test for "a port or prefix
// length is present and numeric".
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `authority` split into host and port text ("" when none): "h:1", "[::1]:1".
std::pair<std::string_view, std::string_view> host_and_port(std::string_view authority) {
  // Brackets are dropped from the host: for "[::1]:8080" the host is "::1" and the port "8080".
  // Without a closing bracket the whole text comes back as the host.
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
  // Reached only with exactly one colon and digits after it, so "h:abc" has already been returned
  // whole as a host.
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// `pattern` with '*' for any run of characters, against `text`; both lower case.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one point to return to: `star` is the last '*' seen and `resume` the text
  // position where its run currently ends. Earlier stars need no retry, since lengthening the last
  // run covers every remaining possibility.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last '*' swallows one more character and matching restarts after it. With "*.b.c"
      // against "a.b.b.c", the attempt at index 1 fails at the second "b", and the one at index 3
      // reaches the end.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so only a pattern with nothing but stars left over matches.
  return p == pattern.size();
}

int effective_port(const Url& url) { return url.port.value_or(url.scheme == "http" ? 80 : 443); }

// Expects a host without brackets or port, so any colon means IPv6. The dotted form is checked for
// shape only, not for parts up to 255; the test of the last character is needed because `split`
// would silently drop a trailing dot.
bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  const auto parts = split(host, ".");
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), all_digits) && host.back() != '.';
}

// Expects lower case. The size test demands at least one character before ".localhost", which is
// 10 characters long. Requiring an IP literal keeps a name such as "127.example.com" from counting
// as loopback.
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
  // A leading dot stands for subdomains: ".example.com" becomes "*.example.com", which matches
  // "a.example.com" but not "example.com" itself.
  if (!pattern.empty() && pattern.front() == '.') pattern.insert(0, "*");
  return !pattern.empty() && glob_matches(pattern, host);
}

bool bypassed(const Url& target, std::string_view bypass) {
  const std::string host = core::ascii_lower(target.host);
  const auto entries = split(bypass, "; ,\t\r\n");
  // Loopback hosts go direct without being listed, unless "<-loopback>" stands anywhere in the
  // list. Hence this scan of all entries before any is matched; with the marker present, an
  // ordinary entry can still bypass a loopback host.
  const bool loopback_through_proxy = std::any_of(entries.begin(), entries.end(), [](std::string_view entry) {
    return core::equal_ignoring_ascii_case(entry, "<-loopback>");
  });
  if (!loopback_through_proxy && is_loopback(host)) return true;
  return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
    if (core::equal_ignoring_ascii_case(entry, "<local>")) {
      // "<local>" covers names without a dot. The literal test is there for IPv6 addresses, which
      // have no dot either.
      return host.find('.') == std::string::npos && !is_ip_literal(host);
    }
    return entry_matches(entry, target, host);
  });
}

// `address` is a view into the settings text given to `proxy_for`, so an entry must not outlive
// that text.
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
  // `host_and_port` removed the brackets of an IPv6 address; they must return before a port is
  // appended, or the port would read as part of the address.
  const std::string shown_host = bracketed ? "[" + std::string(host) + "]" : std::string(host);
  const std::string shown_port = !port.empty() ? std::string(port) : kind == "http" ? "80" : "1080";
  return kind + "://" + shown_host + ":" + shown_port;
}

// The lower-case name wins, and a variable set to empty text counts as unset, so the upper-case
// one is still tried. A null `upper` means there is no second name.
std::string environment_value(const char* lower, const char* upper) {
  if (const char* value = std::getenv(lower); value != nullptr && *value != '\0') return value;
  if (upper != nullptr) {
    if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// A dotted IPv4 address as a number, or nothing.
std::optional<std::uint32_t> ipv4_number(std::string_view text) {
  const auto parts = split(text, ".");
  if (parts.size() != 4 || text.back() == '.' || text.front() == '.') return std::nullopt;
  std::uint32_t number = 0;
  for (std::string_view part : parts) {
    // At most three digits, so `std::stoi` below cannot overflow and throw.
    if (!all_digits(part) || part.size() > 3) return std::nullopt;
    const int value = std::stoi(std::string(part));
    if (value > 255) return std::nullopt;
    number = (number << 8) | static_cast<std::uint32_t>(value);
  }
  return number;
}

// One `no_proxy` entry against a host given in lower case.
bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
  std::string pattern = core::ascii_lower(entry);
  if (is_ip_literal(host)) {
    const auto slash = pattern.find('/');
    // Without a slash an address must equal the entry as text; the suffix rule for names further
    // down never applies to addresses.
    if (slash == std::string::npos) return pattern == host;
    const auto address = ipv4_number(host);
    const auto block = ipv4_number(std::string_view(pattern).substr(0, slash));
    const std::string_view bits_text = std::string_view(pattern).substr(slash + 1);
    if (!address || !block || !all_digits(bits_text) || bits_text.size() > 2) return false;
    const int bits = std::stoi(std::string(bits_text));
    if (bits > 32) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*address & mask) == (*block & mask);
  }
  while (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
  while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (pattern.empty()) return false;
  if (host == pattern) return true;
  // The character before the suffix must be a dot: "example.com" covers "a.example.com" but not
  // "myexample.com".
  return host.size() > pattern.size() && host.substr(host.size() - pattern.size()) == pattern &&
         host[host.size() - pattern.size() - 1] == '.';
}

}  // namespace

// Upper-case HTTP_PROXY is not read, as in curl: CGI servers use that name to pass on a request's
// Proxy header.
ProxyEnvironment read_proxy_environment() {
  return ProxyEnvironment{
      .http_proxy = environment_value("http_proxy", nullptr),
      .https_proxy = environment_value("https_proxy", "HTTPS_PROXY"),
      .all_proxy = environment_value("all_proxy", "ALL_PROXY"),
      .no_proxy = environment_value("no_proxy", "NO_PROXY"),
  };
}

std::string proxy_from_environment(const Url& target, const ProxyEnvironment& environment) {
  const std::string& own = target.scheme == "https" ? environment.https_proxy
                           : target.scheme == "http" ? environment.http_proxy
                                                     : environment.all_proxy;
  // The variable for the target's own scheme comes first and `all_proxy` fills in when it is
  // empty. The chosen value is returned as written; an empty result means no proxy.
  const std::string& proxy = own.empty() ? environment.all_proxy : own;
  if (proxy.empty()) return {};
  std::string host = core::ascii_lower(target.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto entries = split(environment.no_proxy, ", \t\r\n");
  // "*" turns proxies off only as the sole entry; beside others it is compared like any name.
  if (entries.size() == 1 && entries.front() == "*") return {};
  const bool direct = std::any_of(entries.begin(), entries.end(),
                                  [&](std::string_view entry) { return no_proxy_entry_matches(entry, host); });
  return direct ? std::string() : proxy;
}

std::string proxy_display_name(std::string_view proxy) {
  std::string scheme = "http";
  if (const auto scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    scheme = core::ascii_lower(proxy.substr(0, scheme_end));
    proxy.remove_prefix(scheme_end + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  // The user name and password end at the last '@' of the authority.
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  const auto [host, port] = host_and_port(proxy);
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string shown = scheme + "://" + (bracketed ? "[" + std::string(host) + "]" : std::string(host));
  // curl's own default proxy port, but 443 for a proxy spoken to over TLS.
  const char* default_port = scheme == "https" ? "443" : "1080";
  shown += ":" + (port.empty() ? std::string(default_port) : std::string(port));
  return shown;
}

// The bypass list is asked first and overrides every proxy entry. An empty result means a direct
// connection.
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
  // The first entry with a non-empty address wins. The returned pointer refers into `entries`,
  // which must not grow while it is in use.
  const auto pick = [&](std::string_view scheme) -> const ProxyEntry* {
    for (const ProxyEntry& entry : entries) {
      if (entry.scheme == scheme && !entry.address.empty()) return &entry;
    }
    return nullptr;
  };
  // The target's own scheme goes before an entry for every scheme, and SOCKS comes last. With
  // "socks=s:1080;p:8080" an https target therefore uses p:8080.
  const ProxyEntry* chosen = pick(target.scheme);
  if (chosen == nullptr) chosen = pick("");
  if (chosen == nullptr) chosen = pick("socks");
  if (chosen == nullptr || core::equal_ignoring_ascii_case(chosen->address, "DIRECT")) return {};
  return proxy_url(*chosen);
}

}  // namespace net
