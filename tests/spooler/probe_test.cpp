// The device probe: which device URIs name a network printer, and a TCP connection tried
// against loopback listeners (one that accepts, a port that refuses).
#include "spooler/probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace quelta::spooler {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(NetworkAddress, OfDeviceUris) {
  struct Case {
    const char* uri;
    std::optional<DeviceAddress> want;
  } cases[] = {
      {"socket://192.168.1.50", DeviceAddress{"192.168.1.50", 9100}},
      {"socket://192.168.1.50:9101", DeviceAddress{"192.168.1.50", 9101}},
      {"socket://printer.local:9100?waiteof=false", DeviceAddress{"printer.local", 9100}},
      {"SOCKET://Kitchen-Printer/", DeviceAddress{"Kitchen-Printer", 9100}},
      {"ipp://10.0.0.7/ipp/print", DeviceAddress{"10.0.0.7", 631}},
      {"ipp://10.0.0.7:8631/ipp/print", DeviceAddress{"10.0.0.7", 8631}},
      {"http://10.0.0.7/printer", DeviceAddress{"10.0.0.7", 80}},
      {"http://10.0.0.7:631/printer", DeviceAddress{"10.0.0.7", 631}},
      {"ipps://10.0.0.7/ipp/print", DeviceAddress{"10.0.0.7", 631}},
      {"https://10.0.0.7/", DeviceAddress{"10.0.0.7", 443}},
      {"https://10.0.0.7:8443/", DeviceAddress{"10.0.0.7", 8443}},
      {"lpd://10.0.0.8/queue", DeviceAddress{"10.0.0.8", 515}},
      {"lpd://admin:secret@10.0.0.8:1515/queue?reserve=none", DeviceAddress{"10.0.0.8", 1515}},
      {"socket://[fe80::1]:9100", DeviceAddress{"fe80::1", 9100}},
      {"ipp://[2001:db8::5]/ipp", DeviceAddress{"2001:db8::5", 631}},
      {"socket://[::1]", DeviceAddress{"::1", 9100}},
      {"socket://[fe80::1%25eth0]:9100", DeviceAddress{"fe80::1%eth0", 9100}},
      {"socket://10.0.0.9:", DeviceAddress{"10.0.0.9", 9100}},
      {"socket://[::1]:", DeviceAddress{"::1", 9100}},
      {"socket://printer.lan.:9100", DeviceAddress{"printer.lan.", 9100}},
      // Not a network printer, or no usable address.
      {"usb://EPSON/TM-T20?serial=123", std::nullopt},
      {"file:///dev/null", std::nullopt},
      {"serial:/dev/ttyS0?baud=9600", std::nullopt},
      {"parallel:/dev/lp0", std::nullopt},
      {"dnssd://Kitchen._pdl-datastream._tcp.local/", std::nullopt},
      {"smb://server/share", std::nullopt},
      {"socket://", std::nullopt},
      {"socket://:9100", std::nullopt},
      {"socket://user@", std::nullopt},
      {"socket://10.0.0.9:0", std::nullopt},
      {"socket://10.0.0.9:65536", std::nullopt},
      {"socket://10.0.0.9:91x0", std::nullopt},
      {"socket://[::1", std::nullopt},
      {"socket://[::1]x", std::nullopt},
      {"socket://010.0.0.9", std::nullopt},
      {"socket://10.0.0.9::", std::nullopt},
      {"socket://::1", std::nullopt},
      {"socket://[fe80::1%25]", std::nullopt},
      {"socket://kitchen printer", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = networkAddress(c.uri);
    EXPECT_EQ(got, c.want);
  }
}

// A loopback listener that is never accepted from until the test asks.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(Probe, ListenerAnswersAndReceivesNothing) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Listener listener;
    auto reason = probe({host, listener.port()}, std::chrono::seconds(2));
    EXPECT_FALSE(reason.has_value()) << *reason;

    // The probe's connection waits in the backlog, already closed by the probe, with
    // not one byte sent.
    tcp::socket peer(listener.io);
    boost::system::error_code ec;
    listener.acceptor.non_blocking(true);
    listener.acceptor.accept(peer, ec);
    ASSERT_FALSE(ec) << "no connection reached the listener: " << ec.message();
    peer.non_blocking(false);
    char buffer[16];
    size_t n = asio::read(peer, asio::buffer(buffer), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST(Probe, ClosedPortIsRefused) {
  std::uint16_t port;
  {
    Listener gone;
    port = gone.port();
  }
  auto reason = probe({"127.0.0.1", port}, std::chrono::seconds(2));
  ASSERT_TRUE(reason.has_value()) << "a closed port answered";
  EXPECT_EQ(*reason, "connection-refused");
}

#ifndef _WIN32
// A listener whose backlog is full drops further connection requests unanswered (Linux),
// as a device that is switched off behind a switch does: the probe gives up at its limit.
TEST(Probe, SilentDeviceIsNoAnswerAtTheLimit) {
  Listener full;
  full.acceptor.listen(0);
  tcp::socket first(full.io), second(full.io);
  first.connect(full.acceptor.local_endpoint());  // fills the backlog of one
  auto limit = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto reason = probe({"127.0.0.1", full.port()}, limit);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reason.has_value()) << "a device with a full backlog answered";
  EXPECT_EQ(*reason, "no-answer");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(1));
}
#endif

}  // namespace
}  // namespace quelta::spooler
