// Network addresses as text: IP literals, what kind of network an address belongs to,
// and "host[:port]". One set of rules for every place the agent reads an address (request
// headers, redirect hops, printer names, device URIs, spooler ports).
//
// Literals
//   IPv4: a dotted quad, four decimal numbers 0 to 255. A number with a leading zero
//   ("010.0.0.1", "1.2.3.04") is refused: some resolvers read it as octal, others as
//   decimal. Shorter forms ("127.1", "1.2.3") and hexadecimal ("0x7f.0.0.1") are refused.
//   IPv6: the text forms of RFC 4291 section 2.2: eight groups of 1 to 4 hex digits
//   (either letter case), at most one "::" standing for one or more groups of zeros, and
//   optionally a dotted quad (as above) in place of the last two groups
//   ("::ffff:192.0.2.1"). No brackets.
//   Zones ("fe80::1%eth0") are refused unless the caller asks for them (Zone::allowed);
//   then an IPv6 literal may end in "%" and a zone of RFC 3986 unreserved characters
//   (letters, digits, "-", ".", "_", "~"), which the parsed address leaves out.
//
// Host names
//   Labels of 1 to 63 letters, digits, "-" and "_" separated by dots, none starting or
//   ending with "-", at most 253 characters, letter case kept. One trailing dot (the
//   absolute form, "printer.lan.") is accepted and kept. A name whose last label is a
//   number (all digits, or "0x" and hex digits) is not a name: resolvers read such text
//   as an address ("127.1", "010.0.0.1", "2130706433"), so it must be a valid IPv4
//   literal instead. Underscores are accepted because Windows names use them.
//
// host[:port]
//   The host is an IPv4 literal, a host name, or an IPv6 literal in brackets
//   ("[::1]:80", "[fe80::1%eth0]" with Zone::allowed). The port, when present, is ":"
//   and 1 to 5 decimal digits worth 1 to 65535; without ":" there is no port. Every other
//   form is an error: an empty host, an empty port ("host:"), port 0 or above 65535,
//   anything but digits after ":", "[" without "]", text after "]" other than ":port",
//   an IPv4 literal in brackets, and IPv6 without brackets ("::1", "fe80::1:80"), whose
//   last group cannot be told from a port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelta {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // Network order; an IPv4 address fills the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// Whether an IPv6 literal may carry a zone ("%eth0").
enum class Zone { refused, allowed };

std::optional<IpAddress> parseIPv4(std::string_view text);
std::optional<IpAddress> parseIPv6(std::string_view text, Zone zone = Zone::refused);
// An IPv4 or IPv6 literal, as the two functions above read it.
std::optional<IpAddress> parseIP(std::string_view text, Zone zone = Zone::refused);

// The kind of network an address belongs to. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is of the kind of its IPv4 address.
enum class AddressScope {
  unspecified,     // 0.0.0.0, ::
  loopback,        // 127.0.0.0/8, ::1
  linkLocal,       // 169.254.0.0/16, fe80::/10
  privateNetwork,  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (RFC 1918), 100.64.0.0/10
                   // (shared address space of carrier-grade NAT, RFC 6598), fc00::/7 (unique local)
  global,          // every other address
};
AddressScope scopeOf(const IpAddress& address);

// A host name as described above (not an address literal).
bool isHostName(std::string_view text);

struct HostPort {
  std::string host;                    // as written; an IPv6 literal without brackets, with its zone
  std::optional<std::uint16_t> port;   // absent when the text names none
  std::optional<IpAddress> literal;    // the address when the host is a literal
  bool operator==(const HostPort&) const = default;
};

// The host part is not an address literal or host name (or is missing).
extern const Error errInvalidHost;
// What follows the host is not ":" and a port from 1 to 65535.
extern const Error errInvalidPort;

// "host[:port]" as described above. Errors are(errInvalidHost) or is(errInvalidPort).
Result<HostPort> splitHostPort(std::string_view text, Zone zone = Zone::refused);

}  // namespace quelta
