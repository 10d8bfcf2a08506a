// URL parsing as the redirect policies see it: absolute URLs and references
// resolved against the URL that answered.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace {

// Table-driven checks of net::parse_url, which gives either a parsed URL or an error text. A row
// holds the input, the normalised text expected back and the parts expected from it. Accepted
// inputs run through the same four comparisons, first as absolute URLs and then against a base,
// while refused inputs are checked only for their error. A port of nullopt means that none is left
// in the result.
struct UrlCase {
  const char* reference;
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<int> port;
};

TEST(ParseUrl, GivesTheParts) {
  const UrlCase cases[] = {
      {"https://example.com/a/b?x=1", "https://example.com/a/b?x=1", "https", "example.com", std::nullopt},
      {"HTTPS://example.com/", "https://example.com/", "https", "example.com", std::nullopt},
      {"https://example.com:8443/x", "https://example.com:8443/x", "https", "example.com", 8443},
      // The scheme's own port counts as not written, so "https://h/" and
      // "https://h:443/" are the same target.
      {"https://example.com:443/x", "https://example.com/x", "https", "example.com", std::nullopt},
      {"http://example.com:443/", "http://example.com:443/", "http", "example.com", 443},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9/", "https", "127.0.0.1", 9},
      {"https://[::1]:8443/p", "https://[::1]:8443/p", "https", "::1", 8443},
      {"https://[2001:db8::7]/", "https://[2001:db8::7]/", "https", "2001:db8::7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = net::parse_url(c.reference);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

TEST(ParseUrl, ResolvesReferencesAgainstTheBase) {
  // The base has a port, a file name and a query, so each reference shows what it keeps: d.json
  // replaces only c.json and drops ?q=1, ?v=2 keeps the whole path, and //other.example/p takes
  // only the scheme and loses port 8443.
  auto base = net::parse_url("https://h.example:8443/a/b/c.json?q=1");
  ASSERT_TRUE(base) << base.error();
  const UrlCase cases[] = {
      {"d.json", "https://h.example:8443/a/b/d.json", "https", "h.example", 8443},
      {"../x", "https://h.example:8443/a/x", "https", "h.example", 8443},
      {"/root", "https://h.example:8443/root", "https", "h.example", 8443},
      {"?v=2", "https://h.example:8443/a/b/c.json?v=2", "https", "h.example", 8443},
      {"//other.example/p", "https://other.example/p", "https", "other.example", std::nullopt},
      {"http://else.example/z", "http://else.example/z", "http", "else.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = net::parse_url(c.reference, &*base);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  // Port 99999 is past 65535, the highest a port can be, so an otherwise well-formed URL is
  // refused as well.
  for (const char* text : {"", "not a url", "/relative/without/base", "https://", "https://example.com:99999/"}) {
    SCOPED_TRACE(text);
    auto url = net::parse_url(text);
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().find("invalid URL"), std::string::npos) << url.error();
  }
}

}  // namespace
