// Address literals, their network kinds, host names and "host[:port]" (rules in address.h).
#include "base/address.h"

#include <algorithm>

#include "base/text.h"

namespace quelta {

// Reads address text into bytes, sorts addresses by kind of network and splits "host[:port]".
// splitHostPort goes by the first character: bracketed text must satisfy parseIPv6, other text
// parseIPv4 or else isHostName, and the port is read last. The literal parsers report failure as
// an empty optional, while splitHostPort wraps one of these two error kinds with the text and a
// reason. No names are looked up and no state is kept between calls.
const Error errInvalidHost("invalid host");
const Error errInvalidPort("invalid port");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// The 16-bit groups of one side of "::" (or of a whole address without one), appended to
// `groups`. `lastMayBeIPv4`: the side ends the address, so its last piece may be a dotted
// quad standing for two groups.
bool appendGroups(std::string_view side, bool lastMayBeIPv4, std::array<std::uint16_t, 8>& groups, size_t& count) {
  // Either side of "::" may be empty and then adds no groups. A wholly empty address also passes
  // here, but parseIPv6 refuses it because its count is not 8.
  if (side.empty()) return true;
  while (true) {
    const size_t colon = side.find(':');
    const std::string_view piece = side.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && lastMayBeIPv4 && piece.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(piece);
      // The quad takes two slots, so both must be free before either is written.
      if (!v4 || count + 2 > groups.size()) return false;
      groups[count++] = static_cast<std::uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]);
      groups[count++] = static_cast<std::uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]);
      return true;
    }
    // An empty piece comes from a stray single colon, as in "1:" or the third colon of ":::". The
    // count check keeps the write below inside the array.
    if (piece.empty() || piece.size() > 4 || count == groups.size()) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) return true;
    side.remove_prefix(colon + 1);
  }
}

bool isMappedIPv4(const IpAddress& a) {
  if (a.family != IpAddress::Family::v6) return false;
  for (size_t i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

AddressScope scopeOfIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (a == 0 && b == 0 && c == 0 && d == 0) return AddressScope::unspecified;
  if (a == 127) return AddressScope::loopback;
  if (a == 169 && b == 254) return AddressScope::linkLocal;
  // The masks test ranges of the second byte: b & 0xf0 == 16 holds for 16 to 31, so 172.31 is
  // private and 172.32 is not; b & 0xc0 == 64 holds for 64 to 127.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64))
    return AddressScope::privateNetwork;
  return AddressScope::global;
}

// A label that makes the text a number to resolvers: digits, or "0x" and hex digits.
bool isNumericLabel(std::string_view label) {
  if (allDigits(label)) return true;
  if (label.size() < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  // A bare "0x" counts as numeric too, since all_of is true for an empty range.
  return std::all_of(label.begin() + 2, label.end(), [](char c) { return hexValue(c) >= 0; });
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// Wrapping keeps the kind recognisable to callers while the message gains the quoted text and the
// reason.
std::unexpected<Error> invalid(const Error& kind, std::string_view text, std::string_view why) {
  return fail(Error::wrapAs(cat(kind.text(), " in ", quote(text), ": ", why), kind));
}

}  // namespace

std::optional<IpAddress> parseIPv4(std::string_view text) {
  IpAddress out;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && isDigit(text[n])) value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    // The loop reads up to four digits, so "1234" shows up as n > 3 and value stays below 10000. A
    // lone "0" passes; "01" does not.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out.bytes[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  // Refuses anything after the fourth number, such as the ".5" of "1.2.3.4.5".
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<IpAddress> parseIPv6(std::string_view text, Zone zone) {
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view id = text.substr(percent + 1);
    // The zone is only checked, then cut off, so two addresses that differ only in zone compare
    // equal.
    if (zone != Zone::allowed || id.empty() || !std::all_of(id.begin(), id.end(), isUnreserved)) return std::nullopt;
    text = text.substr(0, percent);
  }
  std::array<std::uint16_t, 8> head{}, tail{};
  size_t headCount = 0, tailCount = 0;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!appendGroups(text, true, head, headCount) || headCount != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted quad is not allowed before "::", because it may only end the address.
    if (!appendGroups(text.substr(0, gap), false, head, headCount)) return std::nullopt;
    if (!appendGroups(after, true, tail, tailCount)) return std::nullopt;
    // "::" must stand for at least one group, so "1:2:3:4:5:6:7::8", with eight written groups, is
    // refused.
    if (headCount + tailCount > 7) return std::nullopt;
  }
  IpAddress out;
  out.family = IpAddress::Family::v6;
  auto put = [&](size_t at, std::uint16_t g) {
    out.bytes[2 * at] = static_cast<std::uint8_t>(g >> 8);
    out.bytes[2 * at + 1] = static_cast<std::uint8_t>(g & 0xff);
  };
  for (size_t i = 0; i < headCount; ++i) put(i, head[i]);
  // The tail is aligned to the end: in "fe80::1:2" its two groups land at positions 6 and 7, and
  // the groups between keep their initial zeros.
  for (size_t i = 0; i < tailCount; ++i) put(8 - tailCount + i, tail[i]);
  return out;
}

std::optional<IpAddress> parseIP(std::string_view text, Zone zone) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text, zone);
  return parseIPv4(text);
}

AddressScope scopeOf(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::v4) return scopeOfIPv4(b[0], b[1], b[2], b[3]);
  if (isMappedIPv4(address)) return scopeOfIPv4(b[12], b[13], b[14], b[15]);
  const bool zeroUpTo15 = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  if (zeroUpTo15 && b[15] == 0) return AddressScope::unspecified;
  if (zeroUpTo15 && b[15] == 1) return AddressScope::loopback;
  // The mask covers the ten prefix bits, so the second byte may be 0x80 to 0xbf. The next test
  // ignores the lowest bit of the first byte and so takes both 0xfc and 0xfd.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::linkLocal;
  if ((b[0] & 0xfe) == 0xfc) return AddressScope::privateNetwork;
  return AddressScope::global;
}

bool isHostName(std::string_view text) {
  // Removes one dot only, before the length is measured; "a.." still leaves an empty label and
  // fails.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = text;;) {
    const size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!isLabel(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Only the last label decides: "1.example" is a name, "example.1" is not.
  return !isNumericLabel(last);
}

Result<HostPort> splitHostPort(std::string_view text, Zone zone) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return invalid(errInvalidHost, text, "\"[\" without \"]\"");
    const std::string_view inside = text.substr(1, close - 1);
    out.literal = parseIPv6(inside, zone);
    if (!out.literal) return invalid(errInvalidHost, text, "not an IPv6 address between the brackets");
    out.host = std::string(inside);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    // A second colon can only mean IPv6 without brackets; it is caught here because the split at
    // the first colon would give a misleading host.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return invalid(errInvalidHost, text, "an IPv6 address needs brackets");
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) return invalid(errInvalidHost, text, "no host");
    out.literal = parseIPv4(host);
    if (!out.literal && !isHostName(host)) return invalid(errInvalidHost, text, "not an IPv4 address or host name");
    out.host = std::string(host);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return invalid(errInvalidPort, text, "text after the host");
  const std::string_view digits = rest.substr(1);
  if (digits.empty()) return invalid(errInvalidPort, text, "no port after \":\"");
  if (!allDigits(digits)) return invalid(errInvalidPort, text, "the port is not a decimal number");
  unsigned value = 0;
  // Six digits are enough to tell that a port is too long, and they keep value below 1000000
  // however long the text is. Leading zeros count towards the length: "00080" is port 80, "000080"
  // is refused.
  for (char c : digits.substr(0, 6)) value = value * 10 + static_cast<unsigned>(c - '0');
  if (digits.size() > 5 || value == 0 || value > 65535)
    return invalid(errInvalidPort, text, "port out of range 1 to 65535");
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace quelta
