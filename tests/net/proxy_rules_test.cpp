// The proxy one request takes from settings in the Windows Internet-settings
// form: which entry serves which scheme, and what the bypass list keeps
// direct.

#include "net/proxy_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ProxyCase {
  const char* what;
  const char* url;
  const char* proxies;
  const char* bypass;
  const char* expected;  // "": direct
};

void run(const ProxyCase& c) {
  SCOPED_TRACE(std::string(c.what) + ": " + c.url + " / " + c.proxies + " / " + c.bypass);
  auto target = net::parse_url(c.url);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(net::proxy_for(*target, c.proxies, c.bypass), c.expected);
}

TEST(ProxyFor, PicksTheEntryOfTheScheme) {
  const ProxyCase cases[] = {
      {"none set", "https://a.example/", "", "", ""},
      {"one for every scheme", "https://a.example/", "proxy.corp:8080", "", "http://proxy.corp:8080"},
      {"no port is port 80", "https://a.example/", "proxy.corp", "", "http://proxy.corp:80"},
      {"the scheme's own entry", "https://a.example/", "http=h:1;https=s:2", "", "http://s:2"},
      {"the scheme's own entry, http", "http://a.example/", "http=h:1;https=s:2", "", "http://h:1"},
      {"scheme names ignore case", "https://a.example/", "HTTPS=s:2", "", "http://s:2"},
      {"no entry of the scheme: direct", "https://a.example/", "http=h:1;ftp=f:3", "", ""},
      {"socks serves the rest", "https://a.example/", "http=h:1;socks=k:9", "", "socks4://k:9"},
      {"socks port defaults to 1080", "https://a.example/", "socks=k", "", "socks4://k:1080"},
      {"a script's list: the first", "https://a.example/", "p1:3128; p2:3128", "", "http://p1:3128"},
      {"a script's DIRECT", "https://a.example/", "DIRECT", "", ""},
      {"a written scheme is kept", "https://a.example/", "socks5://k:9", "", "socks5://k:9"},
      {"an http:// proxy URL", "https://a.example/", "https=http://s:2/", "", "http://s:2"},
      {"a TLS proxy is left out", "https://a.example/", "https://s:2", "", ""},
      {"an IPv6 proxy", "https://a.example/", "[fd00::1]:8080", "", "http://[fd00::1]:8080"},
      {"blanks around entries", "https://a.example/", "  http=h:1 ;  https=s:2 ", "", "http://s:2"},
  };
  for (const auto& c : cases) run(c);
}

TEST(ProxyFor, TheBypassListKeepsMatchingHostsDirect) {
  const char* proxy = "proxy.corp:8080";
  const char* via = "http://proxy.corp:8080";
  const ProxyCase cases[] = {
      {"exact name", "https://a.example/", proxy, "a.example", ""},
      {"exact name is not a suffix", "https://b.a.example/", proxy, "a.example", via},
      {"names ignore case", "https://A.Example/", proxy, "a.EXAMPLE", ""},
      {"wildcard below a domain", "https://cdn.a.example/", proxy, "*.a.example", ""},
      {"wildcard needs the dot", "https://a.example/", proxy, "*.a.example", via},
      {"a leading dot is a wildcard", "https://cdn.a.example/", proxy, ".a.example", ""},
      {"wildcard inside", "https://x-7.releases.example/", proxy, "x-*.releases.example", ""},
      {"address prefix", "https://10.1.2.3/", proxy, "10.*", ""},
      {"address prefix elsewhere", "https://11.1.2.3/", proxy, "10.*", via},
      {"any separator", "https://c.example/", proxy, "a.example, b.example;c.example d.example", ""},
      {"with a scheme", "https://a.example/", proxy, "https://a.example", ""},
      {"with another scheme", "https://a.example/", proxy, "http://a.example", via},
      {"with the port", "https://a.example:8443/", proxy, "a.example:8443", ""},
      {"with the default port", "https://a.example/", proxy, "a.example:443", ""},
      {"with another port", "https://a.example/", proxy, "a.example:80", via},
      {"<local>: a name without a dot", "https://releases/", proxy, "<local>", ""},
      {"<local>: not a dotted name", "https://releases.corp/", proxy, "<LOCAL>", via},
      {"loopback always direct", "https://127.0.0.1:9/", proxy, "", ""},
      {"localhost always direct", "https://localhost:9/", proxy, "", ""},
      {"IPv6 loopback always direct", "https://[::1]:9/", proxy, "", ""},
      {"<-loopback> sends loopback through", "https://127.0.0.1:9/", proxy, "<-loopback>", via},
      {"<-loopback> with a pattern", "https://127.0.0.1:9/", proxy, "<-loopback>;127.0.0.*", ""},
      {"the list also bypasses fixed schemes", "https://a.example/", "https=s:2", "a.example", ""},
      {"an empty entry matches nothing", "https://a.example/", proxy, ";;", via},
  };
  for (const auto& c : cases) run(c);
}

TEST(ProxyFromEnvironment, FollowsTheVariablesAsCurlDoes) {
  struct Case {
    const char* what;
    const char* url;
    net::ProxyEnvironment environment;
    const char* expected;  // "": direct
  };
  const Case cases[] = {
      {"nothing set", "https://a.example/", {}, ""},
      {"https_proxy", "https://a.example/", {.https_proxy = "p:3128"}, "p:3128"},
      {"http_proxy serves only http", "https://a.example/", {.http_proxy = "h:1"}, ""},
      {"http_proxy for http", "http://a.example/", {.http_proxy = "h:1"}, "h:1"},
      {"all_proxy serves the rest", "https://a.example/", {.http_proxy = "h:1", .all_proxy = "socks5h://s:9"},
       "socks5h://s:9"},
      {"the scheme's own wins", "https://a.example/", {.https_proxy = "p:1", .all_proxy = "s:9"}, "p:1"},
      {"no_proxy *", "https://a.example/", {.https_proxy = "p:1", .no_proxy = "*"}, ""},
      {"no_proxy a domain", "https://cdn.a.example/", {.https_proxy = "p:1", .no_proxy = "a.example"}, ""},
      {"no_proxy a leading dot", "https://cdn.a.example/", {.https_proxy = "p:1", .no_proxy = ".a.example"}, ""},
      {"no_proxy the host itself", "https://A.Example./", {.https_proxy = "p:1", .no_proxy = "a.example"}, ""},
      {"no_proxy is no substring", "https://bada.example/", {.https_proxy = "p:1", .no_proxy = "a.example"}, "p:1"},
      {"no_proxy list with blanks", "https://b.example/",
       {.https_proxy = "p:1", .no_proxy = "a.example, b.example"}, ""},
      {"loopback is proxied unless listed", "https://127.0.0.1:8443/", {.https_proxy = "p:1"}, "p:1"},
      {"no_proxy an address", "https://127.0.0.1:8443/", {.https_proxy = "p:1", .no_proxy = "127.0.0.1"}, ""},
      {"no_proxy an IPv4 block", "https://10.2.3.4/", {.https_proxy = "p:1", .no_proxy = "10.0.0.0/8"}, ""},
      {"outside the block", "https://11.2.3.4/", {.https_proxy = "p:1", .no_proxy = "10.0.0.0/8"}, "p:1"},
      {"an IPv6 address", "https://[::1]:8443/", {.https_proxy = "p:1", .no_proxy = "::1"}, ""},
      {"a * among others is a name", "https://a.example/", {.https_proxy = "p:1", .no_proxy = "*,b.example"},
       "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.url);
    auto target = net::parse_url(c.url);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(net::proxy_from_environment(*target, c.environment), c.expected);
  }
}

// Messages name the proxy, never the password it may carry.
TEST(ProxyDisplayName, LeavesOutTheUserAndPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://user:s3cret@proxy.corp:3128/", "http://proxy.corp:3128"},
      {"http://us@er:p@ss@proxy.corp:3128", "http://proxy.corp:3128"},
      {"socks5h://proxy.corp", "socks5h://proxy.corp:1080"},
      {"https://proxy.corp", "https://proxy.corp:443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& [proxy, shown] : cases) {
    SCOPED_TRACE(proxy);
    EXPECT_EQ(net::proxy_display_name(proxy), shown);
  }
}

}  // namespace
