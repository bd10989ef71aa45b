// A loopback HTTP server for the print tests that serves the files of tests/data/print
// and records what was asked for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "print_fakes.h"
#include "loopback_server.h"

namespace quelta::testing {

// Serves the files of tests/data/print; "/missing*" answers 404.
class FixtureServer {
 public:
  FixtureServer()
      : server_([this](const ServerRequest& req, Connection& c) {
          {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
          }
          auto path = printFixture(req.target.substr(1));
          if (req.target.starts_with("/missing") || !std::filesystem::exists(path)) {
            c.respond(404, "404 page not found\n");
          } else {
            c.respond(200, readFile(path), {{"Content-Type", "image/png"}});
          }
        }) {}
  std::string url(const std::string& name) const { return server_.url("/" + name); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  LoopbackServer server_;
};

}  // namespace quelta::testing
