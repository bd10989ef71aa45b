// Whether a network printer answers at all: the address of a device URI, and a TCP
// connection tried within a time limit. Portable (Asio); no spooler involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelta::spooler {

struct DeviceAddress {
  std::string host;  // a name or an address literal, without brackets
  std::uint16_t port = 0;
  bool operator==(const DeviceAddress&) const = default;
};

// The host and port of a device URI that names a network printer: socket:// (9100 by
// default), ipp:// and ipps:// (631), http:// (80), https:// (443), lpd:// (515), the
// ports CUPS's backends use when the URI names none. User information, path and query
// are left out. The authority's host[:port] is read by splitHostPort (base/address.h) with
// zones allowed, a zone written "%25" ("[fe80::1%25eth0]") and an empty port ("host:")
// meaning none, as URIs write them. Nothing for any other device (usb://, file:, serial:,
// dnssd://, ...) or a URI without a valid host.
std::optional<DeviceAddress> networkAddress(std::string_view deviceUri);

// Tries a TCP connection to the address and closes it at once, sending nothing. Nothing
// when it was made within the limit; otherwise the reason: "connection-refused",
// "unreachable" (no route, host or name not found) or "no-answer" (the limit passed).
std::optional<std::string> probe(const DeviceAddress& address, std::chrono::milliseconds limit);

}  // namespace quelta::spooler
