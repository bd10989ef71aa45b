// Shared set-up of the update tests: a scratch folder standing for the program's folder,
// a loopback release server, and the seams (log, events, commands, exit, environment,
// file operations) overridden for each test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/seams.h"
#include "base/error.h"
#include "base/text.h"
#include "loopback_server.h"
#include "platform/crypto.h"
#include "update/update.h"

namespace quelta::update::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string sha256Of(std::string_view s) { return *crypto::sha256Hex(s); }

// Names in a folder, sorted.
inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Serves files below a folder name; a path can be set to answer a status, or to cut the
// body after some bytes, or to wait until released.
class ReleaseServer {
 public:
  ReleaseServer()
      : server_([this](const quelta::testing::ServerRequest& r, quelta::testing::Connection& c) {
          serve(r, c);
        }) {}

  std::string base() const { return server_.url("/rel"); }
  void put(const std::string& path, std::string content) {
    std::lock_guard g(mu_);
    files_[path] = std::move(content);
  }
  void failWith(const std::string& path, int status) {
    std::lock_guard g(mu_);
    status_[path] = status;
  }
  void cutAfter(const std::string& path, size_t bytes) {
    std::lock_guard g(mu_);
    cut_[path] = bytes;
  }
  // Requests for the path wait (after their headers) until release() is called.
  void hold(const std::string& path) {
    std::lock_guard g(mu_);
    held_.insert(path);
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Waits until the path has been asked for `n` times; false after a generous bound.
  bool waitForRequests(const std::string& path, int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return counts_[path] >= n; });
  }
  int count(const std::string& path) {
    std::lock_guard g(mu_);
    return counts_[path];
  }
  int total() const { return server_.requests(); }
  int maxInFlight() const { return maxInFlight_; }

 private:
  void serve(const quelta::testing::ServerRequest& r, quelta::testing::Connection& c) {
    std::string path = r.target.substr(4);  // below "/rel"
    int now = ++inFlight_;
    for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock l(mu_);
    ++counts_[path];
    cv_.notify_all();
    if (auto s = status_.find(path); s != status_.end()) {
      l.unlock();
      c.respond(s->second, "failure");
      --inFlight_;
      return;
    }
    auto f = files_.find(path);
    if (f == files_.end()) {
      l.unlock();
      c.respond(404, "not found");
      --inFlight_;
      return;
    }
    std::string content = f->second;
    std::optional<size_t> cut;
    if (auto k = cut_.find(path); k != cut_.end()) cut = k->second;
    bool held = held_.count(path) > 0;
    if (held) {
      c.write(cat("HTTP/1.1 200 OK\r\nContent-Length: ", content.size(),
                  "\r\nConnection: close\r\n\r\n"));
      cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_.count(path) == 0; });
      l.unlock();
      c.write(content);
    } else {
      l.unlock();
      if (cut) {
        c.write(cat("HTTP/1.1 200 OK\r\nContent-Length: ", content.size(),
                    "\r\nConnection: close\r\n\r\n", content.substr(0, *cut)));
      } else {
        c.respond(200, content);
      }
    }
    --inFlight_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> status_;
  std::map<std::string, size_t> cut_;
  std::set<std::string> held_;
  std::map<std::string, int> counts_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  quelta::testing::LoopbackServer server_;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::byte, 8> rnd{};
    ASSERT_TRUE(crypto::randomBytes(rnd));
    dir = fs::temp_directory_path() / ("quelta-update-test-" + crypto::toHex(rnd));
    fs::create_directories(dir);
    exe = dir / "QueltaPrinter.exe";
    writeFile(exe, "running build 2.2.6\n");
  }

  void TearDown() override {
    // A restart scheduled by the test runs with the test's hooks, before they go.
    waitForScheduledRestarts();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Publishes a release of `content` and answers its manifest.
  Manifest publish(const std::string& version, const std::string& content,
                   const std::string& binary = "QueltaPrinter-next.exe") {
    release.put("/linux/" + binary, content);
    release.put("/windows/" + binary, content);
    Manifest m{version, sha256Of(content), binary, ""};
    std::string json = cat(R"({"version":")", version, R"(","sha256":")", m.SHA256,
                           R"(","binary":")", binary, R"("})");
    release.put("/linux/version.json", json);
    release.put("/windows/version.json", json);
    return m;
  }

  std::vector<std::string> logLines() {
    std::lock_guard g(mu);
    return logs;
  }
  std::vector<std::pair<std::string, Json>> eventList() {
    std::lock_guard g(mu);
    return events;
  }
  // Waits for the fake exitProcess or the orderly end; nothing when neither came within a
  // generous bound.
  std::optional<int> waitForExit() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return exitStatus.has_value(); });
    return exitStatus;
  }
  fs::path dir, exe;
  ReleaseServer release;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, Json>> events;
  std::optional<int> exitStatus;
  std::atomic<int> orderlyEnds{0};

 private:
  Environment testEnvironment() {
    Environment env = environment();
    env.releaseBaseURL = release.base();
    env.platformName = "linux";
    env.currentVersion = "2.2.6";
    env.publicKey = "";
    env.executablePath = [this]() -> std::optional<fs::path> { return exe; };
    env.autoUpdateEnabled = [] { return true; };
    env.ownService = [] { return false; };
    // The self-exit restart's orderly end, recorded like an exit with status 0.
    env.endProcess = [this] {
      ++orderlyEnds;
      std::lock_guard g(mu);
      exitStatus = 0;
      cv.notify_all();
    };
    env.capture = [this](const std::string& event, Json props) {
      std::lock_guard g(mu);
      events.emplace_back(event, std::move(props));
    };
    return env;
  }
  bool keepLine(std::string_view line) {
    std::lock_guard g(mu);
    // Drop the date and time prefix.
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    std::string msg(line.substr(second + 1));
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    logs.push_back(msg);
    return true;
  }

  // Tests change fields of the environment and the file operations, the pending flag and
  // the form freely: these overrides put every one back.
  seams::Override<Environment> env_{seams::updateEnvironment(), testEnvironment()};
  seams::Override<FileOps> fileOps_{seams::updateFileOps(), defaultFileOps()};
  seams::Override<decltype(ops::runCommand)> run_{
      seams::runCommand, [](const std::string& program, const std::vector<std::string>&) -> Status {
        return fail(cat("exec: ", quote(program), ": file does not exist"));
      }};
  seams::Override<decltype(ops::exitProcess)> exit_{seams::exitProcess, [this](int status) {
                                                      std::lock_guard g(mu);
                                                      exitStatus = status;
                                                      cv.notify_all();
                                                    }};
  seams::Override<std::atomic<bool>> pending_{seams::restartPending, false};
  seams::Override<std::atomic<int>> endStatus_{seams::endStatus, 0};
  seams::Override<std::atomic<bool>> form_{seams::serviceForm, false};
  seams::Override<logger::SinkSlot> logs_{
      seams::logSink, logger::Sink{[this](std::string_view line) { return keepLine(line); }, nullptr}};
};

}  // namespace quelta::update::test
