#pragma once
// Which proxy one request goes through: from proxy settings in the Windows
// Internet-settings form (what the user enters in the system's proxy
// settings, or what an auto-config script answered), or from the proxy
// variables of the environment that Unix programs read. Plain string rules,
// the same on every system.

#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace net {

// The proxy for a request to `target`, as the HTTP library takes it
// ("http://host:port", "socks4://host:port"), or empty for a direct
// connection.
//   `proxies`: "host:port" for every scheme, or entries "scheme=host:port"
//     separated by ';' or blanks ("http=a:8080;https=b:8443"); the entry of
//     the target's scheme wins, then one without a scheme, then "socks=".
//     A list without a scheme ("a:80; b:80", a script's answer) takes the
//     first; "DIRECT" there means none. A missing port is 80 (1080 for
//     socks). An entry whose own scheme ("https://a") the client cannot use
//     towards a proxy is left out.
//   `bypass`: entries separated by ';', ',' or blanks, matched against the
//     target's host ignoring case: "*" matches any run of characters, a
//     leading "." stands for "*.", an optional "scheme://" and ":port"
//     narrow an entry; "<local>" matches a host name without a dot.
//     Loopback hosts (localhost, *.localhost, 127.x.x.x, ::1) never go
//     through a proxy unless the list holds "<-loopback>".
std::string proxy_for(const Url& target, std::string_view proxies, std::string_view bypass);

// The proxy variables of the environment, as curl and most Unix programs
// read them: the lower-case name first, then the upper-case one, except
// that plain http takes only `http_proxy` (a web server's CGI sets
// HTTP_PROXY from a request header).
struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;
};
ProxyEnvironment read_proxy_environment();

// The proxy for a request to `target` from `environment`, as written there
// ("proxy.corp:3128", "http://user:secret@proxy.corp:3128",
// "socks5h://..."), or empty for a direct connection. The scheme's variable
// wins over `all_proxy`. `no_proxy` is a list separated by ',' or blanks:
// "*" alone keeps every host direct; a name ("corp.example" or
// ".corp.example") keeps that host and every host below it direct, ignoring
// case; an IP address keeps that address direct, an IPv4 block
// ("10.0.0.0/8") every address in it. Unlike the Windows rules, loopback
// is not kept direct unless the list says so.
std::string proxy_from_environment(const Url& target, const ProxyEnvironment& environment);

// A proxy named for messages: "scheme://host:port" without the user name
// and password it may carry ("proxy.corp:3128" is "http://proxy.corp:3128").
std::string proxy_display_name(std::string_view proxy);

}  // namespace net
