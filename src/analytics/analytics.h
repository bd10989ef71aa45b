// Usage events. capture() is the one way to report an event: it adds the common
// properties, never blocks on the network and never fails to its caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/posthog.h"
#include "base/json.h"
#include "base/seam.h"

namespace quelta::analytics {

// How long closeAnalytics waits for the client to finish.
inline constexpr std::chrono::seconds analyticsCloseTimeout{5};
// The client's own bound for delivering what is queued when it is closed.
inline constexpr std::chrono::seconds clientShutdownTimeout{3};

// `properties` is a JSON object; whole numbers as integers, flags as booleans.
void capture(const std::string& event, Json properties = Json::object());

// Starts the client when a project key is built in (service form only).
void initAnalytics();
// Delivers what is queued within a bounded time and stops the client; harmless when
// no client exists.
void closeAnalytics();

// The distinct id kept in the identity file at `path`: its trimmed content, or a new
// UUID written there (id and a line feed, permissions 0644); the host name when the
// file cannot be written.
std::string machineIDAt(const std::filesystem::path& path);
// A new random version-4 UUID in canonical form; empty when the random source fails.
std::string newUUID();
// The computer's host name, looked up once per process (empty when unknown).
const std::string& hostname();

// --- for tests and variant start-ups ------------------------------------------------------

// initAnalytics with the key, host and identity file given (settings other than the
// endpoint and the shutdown time-out come from `base`).
void initAnalyticsWith(const std::string& key, const std::string& host, const std::filesystem::path& machineIdPath,
                       posthog::Settings base = {});
// The process's client and the identity it reports under; no client: analytics off.
struct ClientBinding {
  std::shared_ptr<posthog::Client> client;
  std::string distinctId;
};
// The seam that holds it (app/seams.h). Installed at start-up by initAnalytics; read by
// every capture.
extern seams::Shared<ClientBinding> activeClient;
// Makes `client` the process's client under the distinct id (nullptr: analytics off).
void useClient(std::shared_ptr<posthog::Client> client, std::string distinctId);
// closeAnalytics with another time-out.
void closeAnalyticsWithin(std::chrono::milliseconds timeout);
// Waits for the closes that outlasted their time-out to end (they end when the client's
// close returns).
void waitForLateCloses();

}  // namespace quelta::analytics
