// Raw request bytes as the server reads them: the HTTP parser with the server's limits,
// then the middleware (access log, fault recovery, CORS, cross-site guard) and the router
// with the read-only endpoints and POST /config. Every parsed request gets exactly one
// answer: a status, and a JSON envelope wherever a JSON body is sent.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/api.h"
#include "base/json.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "http/guard.h"
#include "http/http.h"

namespace {

namespace bhttp = boost::beast::http;

const quelta::http::Router& router() {
  using namespace quelta;
  static const http::Router r = [] {
    http::Router x;
    x.add("GET", "/health", http::Access::open, api::handleHealth);
    x.add("GET", "/version", http::Access::open, api::handleGetVersion);
    x.add("GET", "/printers/configured", http::Access::pos, api::handlePrintersConfigured);
    x.add("GET", "/config", http::Access::pos, api::handleGetConfig);
    x.add("POST", "/config", http::Access::adminPos, api::handlePostConfig);
    // A handler that fails the way a faulty one would: the recovery step must answer.
    x.add("POST", "/print", http::Access::pos, [](const http::Request& req, http::Response& res) {
      if (!req.body.empty() && req.body[0] == '!') throw std::runtime_error("handler fault");
      res.json(200, Json::object({{"success", true}}));
    });
    return x;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  static const auto configPath = fuzz::scratchDir() / "http-config.json";
  if (!config::printerStore)
    config::printerStore = std::shared_ptr<config::ConfigStore>(config::NewConfigStore(configPath));

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  bool tooLarge = ec == bhttp::error::body_limit;
  if (ec && !tooLarge) return 0;
  if (!tooLarge && !parser.is_header_done()) return 0;
  auto& head = parser.get();

  http::Request req;
  req.method = std::string(head.method_string());
  std::string_view target = head.target();
  std::size_t q = target.find('?');
  req.path = http::decodePath(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.peerIP = size % 3 == 0 ? "192.168.1.20" : "127.0.0.1";
  req.clientIP = http::clientAddress(req, req.peerIP);
  req.bodyTooLarge = tooLarge;
  if (!tooLarge) req.body = head.body();
  (void)req.query("x");

  http::Pipeline pipeline;
  pipeline.router = &router();
  pipeline.guard.hostNames = {"till-1.shop.lan", "till-1", "till-1.local"};
  // Every other input meets a list of trusted origins; every call's Origin is noted.
  static http::OriginLog origins;
  pipeline.origins = &origins;
  if (size % 2 == 0)
    pipeline.guard.policy = [] { return http::AccessPolicy{{"https://pos.example.com", "https://*.shop.vn"}, false}; };
  std::size_t logLines = 0;
  pipeline.accessLog = [&](std::string_view) { ++logLines; };
  pipeline.faultReport = [](std::string_view) {};
  http::Response res = http::serve(pipeline, std::move(req));
  if (res.status < 100 || res.status > 599) fuzz::broken("answer without a valid status");
  bool redirected = (res.status == 301 || res.status == 307) && !res.header("Location").empty();
  if (logLines != (redirected ? 0u : 1u)) fuzz::broken("not exactly one access log line per request");
  if (res.header("Content-Type").starts_with("application/json")) {
    auto body = parseJsonDocument(res.body);
    if (!body || !body->is_object() || !body->contains("success")) fuzz::broken("JSON answer without the envelope");
  }
  return 0;
}
