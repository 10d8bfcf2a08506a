#pragma once
// Which proxy one request goes through, from proxy settings in the Windows
// Internet-settings form (what the user enters in the system's proxy
// settings, or what an auto-config script answered). Plain string rules,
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

}  // namespace net
