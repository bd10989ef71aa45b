// Address text as the agent reads it from headers, printer names, device URIs and redirect
// hops: IP literals, host names and host[:port]. The literal parser agrees with the C
// library's inet_pton (through Asio) on every input without a zone; a host[:port] that
// was read writes back into text that reads the same; a host name is never also a
// literal; an IPv4-mapped address is of the network kind of its IPv4 address.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/address.h"
#include "fuzz_support.h"

namespace {

using namespace quelta;

void checkLiteral(std::string_view text) {
  auto strict = parseIP(text);
  auto zoned = parseIP(text, Zone::allowed);
  if (strict && zoned != strict) fuzz::broken("allowing zones changed a literal without one");
  if (text.find('%') != std::string_view::npos) {
    if (strict) fuzz::broken("a literal with a zone was read though zones are refused");
    return;
  }
  if (text.find('\0') != std::string_view::npos) return;
  boost::system::error_code ec;
  auto ref = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) {
    if (strict) fuzz::broken("read a literal the C library refuses");
    return;
  }
  if (!strict) fuzz::broken("refused a literal the C library reads");
  if (ref.is_v4()) {
    auto b = ref.to_v4().to_bytes();
    if (strict->family != IpAddress::Family::v4 || !std::equal(b.begin(), b.end(), strict->bytes.begin()))
      fuzz::broken("an IPv4 literal read as other bytes than the C library's");
  } else {
    auto b = ref.to_v6().to_bytes();
    if (strict->family != IpAddress::Family::v6 || !std::equal(b.begin(), b.end(), strict->bytes.begin()))
      fuzz::broken("an IPv6 literal read as other bytes than the C library's");
  }
}

void checkScope(const IpAddress& a) {
  const AddressScope scope = scopeOf(a);
  if (a.family != IpAddress::Family::v4) return;
  IpAddress mapped;
  mapped.family = IpAddress::Family::v6;
  mapped.bytes[10] = mapped.bytes[11] = 0xff;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, mapped.bytes.begin() + 12);
  if (scopeOf(mapped) != scope) fuzz::broken("an IPv4-mapped address is of another kind than its IPv4 address");
}

void checkHostPort(std::string_view text, Zone zone) {
  auto got = splitHostPort(text, zone);
  if (!got) {
    if (!got.error().is(errInvalidHost) && !got.error().is(errInvalidPort)) fuzz::broken("an error of no known kind");
    return;
  }
  if (got->literal != parseIP(got->host, zone)) fuzz::broken("the literal is not the host read as an address");
  if (!got->literal && !isHostName(got->host)) fuzz::broken("a host that is neither a literal nor a name");
  if (got->port == 0) fuzz::broken("port 0 was read");
  std::string again = got->host.find(':') != std::string::npos ? "[" + got->host + "]" : got->host;
  if (got->port) again += ":" + std::to_string(*got->port);
  auto reread = splitHostPort(again, zone);
  if (!reread || *reread != *got) fuzz::broken("host[:port] written back reads differently");
  if (zone == Zone::refused) {
    auto zoned = splitHostPort(text, Zone::allowed);
    if (!zoned || *zoned != *got) fuzz::broken("allowing zones changed a host[:port] without one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkLiteral(text);
  if (auto ip = parseIP(text, Zone::allowed)) checkScope(*ip);
  if (isHostName(text)) {
    if (parseIP(text, Zone::allowed)) fuzz::broken("a host name is also a literal");
    auto hp = splitHostPort(text);
    if (!hp || hp->host != text || hp->port || hp->literal)
      fuzz::broken("a host name alone is not a host without port");
  }
  checkHostPort(text, Zone::refused);
  checkHostPort(text, Zone::allowed);
  return 0;
}
