// The address kit: literals, host names and host[:port] over the odd cases, and the
// network kind of each sort of address.
#include "base/address.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace quelta {
namespace {

// Puts the four parts in order, so v4(10, 0, 0, 9) has 10 in bytes[0] and 9 in bytes[3]. The
// family is not set: the result leans on the one a default IpAddress has.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
  return out;
}

// Stores each group high byte first, so 0xdb8 becomes 0x0d, 0xb8. Groups left off the end keep the
// default bytes, which is how v6({1}) stands for "0001::" and v6({}) for "::". Pass at most eight
// groups, since i is not checked against the size of bytes.
IpAddress v6(std::initializer_list<std::uint16_t> groups) {
  IpAddress out;
  out.family = IpAddress::Family::v6;
  size_t i = 0;
  for (auto g : groups) {
    out.bytes[i++] = static_cast<std::uint8_t>(g >> 8);
    out.bytes[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return out;
}

// What splitHostPort should answer: a host and port, or an error of this identity.
struct Split {
  std::string host;
  std::optional<std::uint16_t> port;
  // Null means that the split must succeed. Otherwise it points at the named error itself, so that
  // the test compares identity and not wording.
  const Error* error = nullptr;
};
// An expected success: error keeps its null default, and a left-out port says that the text had
// none.
Split hp(std::string host, std::optional<std::uint16_t> port = std::nullopt) { return {std::move(host), port}; }
// Host and port are only fillers in these two, because the loop looks at nothing but the error
// when there is one.
const Split badHost{"", std::nullopt, &errInvalidHost};
const Split badPort{"", std::nullopt, &errInvalidPort};

// Puts each text through all three functions, so a row settles which of them takes it. "::1" is an
// address but no host[:port], while "[::1]" is the reverse; "printer" is both a name and a host,
// "printer:1" only the latter.
TEST(Address, OddCases) {
  const std::optional<IpAddress> none;
  const auto refused = Zone::refused, allowed = Zone::allowed;
  // Both sit exactly on a limit: three labels of 63, three dots and a last label of 61 make 189 +
  // 3 + 61 = 253. One more "b" gives 254 with a last label of 62, so only the total length can
  // cause that refusal. A final dot is accepted on top of the 253.
  const std::string label63(63, 'a'), name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string text;
    // Goes to parseIP and splitHostPort; isHostName takes none. "fe80::1%eth0" stands in two rows,
    // refused under one rule and read under the other, and the expected address holds no trace of
    // the zone name.
    Zone zone;
    std::optional<IpAddress> ip;  // parseIP
    bool name;                    // isHostName
    // The host comes back as typed, without brackets but with its case, zone and final dot. The
    // error tells which part failed: "printer:8x" has a bad port, but a second colon, as in
    // "printer:80:81", spoils the host. Leading zeros are taken in a port, 09100 being 9100,
    // though not in an IPv4 part.
    Split split;                  // splitHostPort
  } cases[] = {
      // IPv4 literals: decimal, four parts, no leading zeros.
      {"127.0.0.1", refused, v4(127, 0, 0, 1), false, hp("127.0.0.1")},
      {"0.0.0.0", refused, v4(0, 0, 0, 0), false, hp("0.0.0.0")},
      {"255.255.255.255", refused, v4(255, 255, 255, 255), false, hp("255.255.255.255")},
      {"010.0.0.1", refused, none, false, badHost},
      {"1.2.3.04", refused, none, false, badHost},
      {"1.2.3.00", refused, none, false, badHost},
      {"256.1.1.1", refused, none, false, badHost},
      {"1.2.3", refused, none, false, badHost},
      {"127.1", refused, none, false, badHost},
      {"1.2.3.4.5", refused, none, false, badHost},
      {"1.2.3.", refused, none, false, badHost},
      {"1.2.3.4.", refused, none, false, badHost},
      {"1..2.3", refused, none, false, badHost},
      {"1.2.3.-4", refused, none, false, badHost},
      {"2130706433", refused, none, false, badHost},
      {"0x7f.0.0.1", refused, none, false, badHost},
      {"0x7f000001", refused, none, false, badHost},
      {" 1.2.3.4", refused, none, false, badHost},
      {"", refused, none, false, badHost},
      // IPv6 literals: "::" once, hex in either case, a dotted quad only at the end.
      {"::", refused, v6({}), false, badHost},
      {"::1", refused, v6({0, 0, 0, 0, 0, 0, 0, 1}), false, badHost},
      {"2001:DB8::A", refused, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xa}), false, badHost},
      {"2001:db8:0:0:0:0:0:1", refused, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), false, badHost},
      {"2001:db8:0:0:0:0:0:0:1", refused, none, false, badHost},
      {"1:2:3:4:5:6:7::", refused, v6({1, 2, 3, 4, 5, 6, 7, 0}), false, badHost},
      {"::2:3:4:5:6:7:8", refused, v6({0, 2, 3, 4, 5, 6, 7, 8}), false, badHost},
      {"1:2:3:4:5:6:7:8::", refused, none, false, badHost},
      {"0001::", refused, v6({1}), false, badHost},
      {"00001::", refused, none, false, badHost},
      {"12345::1", refused, none, false, badHost},
      {"::1::", refused, none, false, badHost},
      {"1::2::3", refused, none, false, badHost},
      {":::", refused, none, false, badHost},
      {":1", refused, none, false, badHost},
      {"1:", refused, none, false, badHost},
      {"2001:db8:", refused, none, false, badHost},
      {"::g", refused, none, false, badHost},
      {"::ffff:127.0.0.1", refused, v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), false, badHost},
      {"::FFFF:7f00:1", refused, v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), false, badHost},
      {"0:0:0:0:0:ffff:192.0.2.1", refused, v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), false, badHost},
      {"1:2:3:4:5:6:1.2.3.4", refused, v6({1, 2, 3, 4, 5, 6, 0x102, 0x304}), false, badHost},
      {"0:0:0:0:0:0:ffff:192.0.2.1", refused, none, false, badHost},
      {"::ffff:01.2.3.4", refused, none, false, badHost},
      {"::ffff:1.2.3", refused, none, false, badHost},
      {"::ffff:256.1.1.1", refused, none, false, badHost},
      {"1.2.3.4::", refused, none, false, badHost},
      {"::1.2.3.4:5", refused, none, false, badHost},
      // Zones: only when asked for, only on IPv6, never empty.
      {"fe80::1%eth0", refused, none, false, badHost},
      {"fe80::1%eth0", allowed, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), false, badHost},
      {"fe80::1%", allowed, none, false, badHost},
      {"fe80::1%eth 0", allowed, none, false, badHost},
      {"1.2.3.4%eth0", allowed, none, false, badHost},
      {"[fe80::1%eth0]:9100", refused, none, false, badHost},
      {"[fe80::1%eth0]:9100", allowed, none, false, hp("fe80::1%eth0", 9100)},
      // Brackets around IPv6 only, and nothing after them but ":port".
      {"[::1]", refused, none, false, hp("::1")},
      {"[::1]:80", refused, none, false, hp("::1", 80)},
      {"[::FFFF:127.0.0.1]:631", refused, none, false, hp("::FFFF:127.0.0.1", 631)},
      {"[::1]:", refused, none, false, badPort},
      {"[::1]x", refused, none, false, badPort},
      {"[::1]:80x", refused, none, false, badPort},
      {"[::1", refused, none, false, badHost},
      {"::1]", refused, none, false, badHost},
      {"[]", refused, none, false, badHost},
      {"[1.2.3.4]:80", refused, none, false, badHost},
      {"[printer]", refused, none, false, badHost},
      // Host names.
      {"printer", refused, none, true, hp("printer")},
      {"Kitchen-Printer.local:9100", refused, none, false, hp("Kitchen-Printer.local", 9100)},
      {"printer.lan.", refused, none, true, hp("printer.lan.")},
      {"printer.lan.:515", refused, none, false, hp("printer.lan.", 515)},
      {"printer.lan..", refused, none, false, badHost},
      {".", refused, none, false, badHost},
      {".printer", refused, none, false, badHost},
      {"kitchen_printer", refused, none, true, hp("kitchen_printer")},
      {"3com.example", refused, none, true, hp("3com.example")},
      {"printer.123", refused, none, false, badHost},
      {"-printer", refused, none, false, badHost},
      {"printer-.lan", refused, none, false, badHost},
      {label63, refused, none, true, hp(label63)},
      {label63 + "a", refused, none, false, badHost},
      {name253, refused, none, true, hp(name253)},
      {name253 + ".", refused, none, true, hp(name253 + ".")},
      {name253 + "b", refused, none, false, badHost},
      {"user@printer", refused, none, false, badHost},
      {"printer/queue", refused, none, false, badHost},
      {"B\xe1\xba\xbFp", refused, none, false, badHost},
      // Ports: ":" and 1 to 5 digits worth 1 to 65535.
      {"printer:", refused, none, false, badPort},
      {":80", refused, none, false, badHost},
      {"printer:0", refused, none, false, badPort},
      {"printer:1", refused, none, false, hp("printer", 1)},
      {"printer:65535", refused, none, false, hp("printer", 65535)},
      {"printer:65536", refused, none, false, badPort},
      {"printer:99999", refused, none, false, badPort},
      {"printer:123456", refused, none, false, badPort},
      {"printer:09100", refused, none, false, hp("printer", 9100)},
      {"printer:+80", refused, none, false, badPort},
      {"printer: 80", refused, none, false, badPort},
      {"printer:8x", refused, none, false, badPort},
      {"printer:80:81", refused, none, false, badHost},
      {"10.0.0.9:9101", refused, none, false, hp("10.0.0.9", 9101)},
  };
  for (const auto& c : cases) {
    // The zone is part of the trace because the same text can appear under both rules.
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" zone " << (c.zone == allowed ? "allowed" : "refused"));
    EXPECT_EQ(parseIP(c.text, c.zone), c.ip);
    EXPECT_EQ(isHostName(c.text), c.name);
    auto got = splitHostPort(c.text, c.zone);
    if (c.split.error) {
      // Fatal, since error() may be read only when there is no value; it ends the whole test and
      // leaves later rows unrun. The streamed host is evaluated only when the check fails, which
      // is when a value exists.
      ASSERT_FALSE(got.has_value()) << got->host;
      EXPECT_TRUE(got.error().is(*c.split.error)) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->host, c.split.host);
      // Compares optionals, so a host without a port must give an empty one and not 0.
      EXPECT_EQ(got->port, c.split.port);
      // The literal is the host read as an address; a name has none.
      EXPECT_EQ(got->literal, parseIP(got->host, c.zone));
    }
  }
}

TEST(Address, Scopes) {
  using S = AddressScope;
  struct Case {
    const char* ip;
    AddressScope scope;
  } cases[] = {
      {"0.0.0.0", S::unspecified},         {"0.0.0.1", S::global},
      {"127.0.0.1", S::loopback},          {"127.255.255.254", S::loopback},
      {"126.255.255.255", S::global},      {"128.0.0.1", S::global},
      {"10.0.0.1", S::privateNetwork},     {"10.255.255.255", S::privateNetwork},
      {"11.0.0.0", S::global},             {"172.16.0.1", S::privateNetwork},
      {"172.31.255.255", S::privateNetwork}, {"172.15.255.255", S::global},
      {"172.32.0.0", S::global},           {"192.168.1.10", S::privateNetwork},
      {"192.169.0.1", S::global},          {"169.254.169.254", S::linkLocal},
      {"169.253.0.1", S::global},          {"169.255.0.1", S::global},
      {"100.64.0.1", S::privateNetwork},   {"100.127.255.255", S::privateNetwork},
      {"100.63.255.255", S::global},       {"100.128.0.0", S::global},
      {"8.8.8.8", S::global},              {"224.0.0.1", S::global},
      {"255.255.255.255", S::global},      {"::", S::unspecified},
      {"::1", S::loopback},                {"0:0:0:0:0:0:0:1", S::loopback},
      {"::2", S::global},                  {"1::1", S::global},
      {"fe80::1", S::linkLocal},           {"febf:ffff::1", S::linkLocal},
      {"fec0::1", S::global},              {"fe7f::1", S::global},
      {"fc00::1", S::privateNetwork},      {"fd12:3456::1", S::privateNetwork},
      {"fe00::1", S::global},              {"fb00::1", S::global},
      {"2001:db8::1", S::global},          {"2606:4700::1111", S::global},
      // IPv4-mapped: the kind of the IPv4 address, whichever way it is written.
      {"::ffff:127.0.0.1", S::loopback},   {"::ffff:7f00:1", S::loopback},
      {"::ffff:10.1.2.3", S::privateNetwork}, {"::ffff:169.254.1.1", S::linkLocal},
      {"::ffff:0.0.0.0", S::unspecified},  {"::ffff:8.8.8.8", S::global},
      // Not mapped: IPv4-compatible, translated and NAT64 forms are IPv6 addresses.
      {"::127.0.0.1", S::global},          {"::ffff:0:127.0.0.1", S::global},
      {"64:ff9b::7f00:1", S::global},      {"1::ffff:127.0.0.1", S::global},
      {"::ff:7f00:1", S::global},          {"::fffe:7f00:1", S::global},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.ip);
    // Stops on a row that does not parse, as dereferencing an empty optional in the next line
    // would be undefined.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(scopeOf(*ip), c.scope) << c.ip;
  }
}

}  // namespace
}  // namespace quelta
