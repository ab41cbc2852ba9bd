// Address helpers shared by the command line, the HTTP frame and the views.
// Pure functions; includes only base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

// The text before and after the last ":"; nullopt without one. The first
// step of splitHostPort, and on its own the lenient split of texts that are
// not addresses to connect to (a router's table cells).
std::optional<std::pair<std::string_view, std::string_view>> cutAtLastColon(std::string_view text);

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host and port
// with the strict rules of the platform's resolver: a port is required, a
// bare IPv6 address needs brackets, and stray brackets are refused. nullopt
// when the text does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// True when addr ("host:port") names a loopback host: "localhost",
// 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
bool isLoopback(std::string_view addr);

}  // namespace qb
