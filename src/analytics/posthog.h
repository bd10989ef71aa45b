// A small client for PostHog's public batch ingestion API (POST {host}/batch/ with
// {"api_key": ..., "batch": [...]}). Events are queued in memory and sent by one
// background thread in batches; enqueue never waits for the network. The project key
// travels only in the request body to the configured host: it is never logged, written
// to a file or put into an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/http_client.h"

namespace quelta::analytics::posthog {

// The name and version this client reports in every event's "$lib" / "$lib_version".
inline constexpr const char* libName = "quelta-posthog-cpp";
inline constexpr const char* libVersion = "1.0.0";

// One capture message. The client adds "$lib", "$lib_version", a random "uuid" and,
// when `timestamp` is not set, the time of enqueueing.
struct Message {
  std::string event;
  std::string distinctId;
  Json properties = Json::object();
  std::optional<std::chrono::system_clock::time_point> timestamp;
};

struct Settings {
  // Base URL of the ingestion service (scheme and host); "/batch/" is appended.
  std::string endpoint;
  // How long close() may take to deliver what is queued.
  std::chrono::milliseconds shutdownTimeout{3000};
  // A batch is sent when this many events are queued ...
  std::size_t batchSize = 100;
  // ... or when the oldest queued event has waited this long.
  std::chrono::milliseconds flushInterval{5000};
  // Events waiting to be sent; when full, the newest event is refused.
  std::size_t queueLimit = 10000;
  // Further attempts after a network error, 5xx, 408 or 429; other answers are final.
  int maxRetries = 3;
  // Back-off before retry n (1-based): retryBase * 2^(n-1), unless Retry-After says otherwise.
  std::chrono::milliseconds retryBase{1000};
  // Upper bound of any wait between attempts, Retry-After included.
  std::chrono::milliseconds retryCap{30000};
  // Time limit of one request.
  std::chrono::milliseconds requestTimeout{10000};
  // Makes the HTTP client of one request (tests replace it); empty: the platform's client.
  std::function<std::unique_ptr<net::HttpClient>(const net::HttpClientOptions&)> newClient;
  // Diagnostics (one message per call, tagged ANALYTICS_*); empty: the process logger.
  std::function<void(std::string_view)> log;
  // Told about each wait before a retry (tests observe the chosen delays).
  std::function<void(int retry, std::chrono::milliseconds delay)> onRetry;
};

// The queue holds queueLimit events already.
extern const Error errQueueFull;
// close() has been called.
extern const Error errClosed;
// The key or the settings cannot be used.
extern const Error errBadSettings;

// What one answer (or a transport failure, status 0) means for the batch.
struct RetryDecision {
  bool retry = false;
  std::chrono::milliseconds delay{0};
};
// Decides whether attempt `retry` (1-based) follows after an answer with this status
// (0: no answer, a network error) and Retry-After header value, under the settings.
RetryDecision retryDecision(int status, std::string_view retryAfter, int retry, const Settings& settings);

// A random version-4 UUID in canonical lower-case form (8-4-4-4-12), from the system's
// secure random source; empty when that source fails.
std::string randomUUID();

// ISO-8601 in UTC with milliseconds: 2026-12-01T09:30:05.042Z.
std::string isoTimestamp(std::chrono::system_clock::time_point t);

class Client {
 public:
  virtual ~Client() = default;
  // Queues one message and returns at once; an error means it was not queued.
  virtual Status enqueue(Message message) = 0;
  // Delivers what is queued within the shutdown time-out and stops the background
  // thread; an error tells what could not be delivered. A thread still waiting for a
  // request then is joined when the client is destroyed.
  virtual Status close() = 0;
};

// A client sending to settings.endpoint with the project key. Fails with errBadSettings
// for an empty key or an endpoint that is not an http(s) URL.
Result<std::unique_ptr<Client>> newClient(std::string apiKey, Settings settings);

}  // namespace quelta::analytics::posthog
