// Stand-ins for the analytics tests: a scripted ingestion service behind the HTTP client
// interface and a recording analytics client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/posthog.h"
#include "app/seams.h"
#include "base/json.h"
#include "log_capture.h"
#include "platform/http_client.h"
#include "temp_dir.h"

namespace quelta::analytics::test {

using namespace std::chrono_literals;

// One scripted answer: a status (0: a network error) and an optional Retry-After.
struct Answer {
  int status = 200;
  std::string retryAfter;
};

// The ingestion service as the client's HTTP layer sees it. Answers follow the script,
// then 200. While `hang` is set a request waits for release() or its own time limit.
// Held by shared_ptr: a sender thread left behind by a timed-out close keeps it alive.
class FakeIngest : public std::enable_shared_from_this<FakeIngest> {
 public:
  std::deque<Answer> script;

  posthog::Settings settings() {
    posthog::Settings s;
    s.endpoint = "https://ingest.invalid";
    auto self = shared_from_this();
    s.newClient = [self](const net::HttpClientOptions& o) -> std::unique_ptr<net::HttpClient> {
      return std::make_unique<Http>(self, o);
    };
    s.log = [self](std::string_view line) {
      std::lock_guard g(self->mu_);
      self->logs_.emplace_back(line);
    };
    s.onRetry = [self](int, std::chrono::milliseconds d) {
      std::lock_guard g(self->mu_);
      self->delays_.push_back(d);
    };
    return s;
  }

  void hang() {
    std::lock_guard g(mu_);
    hanging_ = true;
  }
  void release() {
    std::lock_guard g(mu_);
    hanging_ = false;
    cv_.notify_all();
  }

  // Waits (up to a minute) until at least n requests have arrived.
  bool waitForRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return requests_.size() >= n; });
  }

  std::vector<net::HttpRequest> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  // Sizes of the batches that were answered with success.
  std::vector<size_t> deliveredSizes() {
    std::lock_guard g(mu_);
    return delivered_;
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard g(mu_);
    return timeouts_;
  }
  std::vector<std::chrono::milliseconds> retryDelays() {
    std::lock_guard g(mu_);
    return delays_;
  }
  std::vector<std::string> logs() {
    std::lock_guard g(mu_);
    return logs_;
  }

 private:
  class Http final : public net::HttpClient {
   public:
    Http(std::shared_ptr<FakeIngest> owner, net::HttpClientOptions o) : owner_(std::move(owner)), options_(o) {}
    Result<net::HttpResponse> send(const net::HttpRequest& request, const net::HeadersHook&,
                                   const net::BodySink&) override {
      return owner_->answer(request, options_);
    }

   private:
    std::shared_ptr<FakeIngest> owner_;
    net::HttpClientOptions options_;
  };

  Result<net::HttpResponse> answer(const net::HttpRequest& request, const net::HttpClientOptions& o) {
    std::unique_lock lk(mu_);
    requests_.push_back(request);
    timeouts_.push_back(o.timeout);
    cv_.notify_all();
    if (hanging_ && !cv_.wait_for(lk, o.timeout, [&] { return !hanging_; })) {
      return std::unexpected(Error::wrap(net::requestLabel(request), net::errTimeout));
    }
    Answer a;
    if (!script.empty()) {
      a = script.front();
      script.pop_front();
    }
    if (a.status == 0) return fail(net::requestLabel(request) + ": connection refused");
    net::HttpResponse r;
    r.status = a.status;
    if (!a.retryAfter.empty()) r.headers.emplace_back("Retry-After", a.retryAfter);
    if (a.status >= 200 && a.status < 300) {
      delivered_.push_back(Json::parse(request.body)["batch"].size());
    }
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hanging_ = false;
  std::vector<net::HttpRequest> requests_;
  std::vector<size_t> delivered_;
  std::vector<std::chrono::milliseconds> timeouts_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::string> logs_;
};

// Log lines collected from any thread; held by shared_ptr for the same reason.
struct SharedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  static std::function<void(std::string_view)> sink(const std::shared_ptr<SharedLog>& log) {
    return [log](std::string_view l) {
      std::lock_guard g(log->mu);
      log->lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
};

// An analytics client that records what it is given. close() can be made to hang.
class RecordingClient final : public posthog::Client {
 public:
  Status enqueue(posthog::Message m) override {
    std::lock_guard g(mu_);
    if (refuse) return fail(Error::wrapAs("queue is full (10000 events)", posthog::errQueueFull));
    messages_.push_back(std::move(m));
    return {};
  }
  Status close() override {
    std::unique_lock lk(mu_);
    ++closes_;
    cv_.wait(lk, [&] { return !hangOnClose; });
    return {};
  }
  void releaseClose() {
    std::lock_guard g(mu_);
    hangOnClose = false;
    cv_.notify_all();
  }
  std::vector<posthog::Message> messages() {
    std::lock_guard g(mu_);
    return messages_;
  }
  int closes() {
    std::lock_guard g(mu_);
    return closes_;
  }

  bool refuse = false;
  bool hangOnClose = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<posthog::Message> messages_;
  int closes_ = 0;
};

// The process logger's messages and a private folder, as every subsystem's tests have them.
using LogRecorder = quelta::testing::LogCapture;
using quelta::testing::TempDir;

}  // namespace quelta::analytics::test
