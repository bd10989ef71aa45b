// The process-wide analytics client: its settings, the machine's id, capture and shutdown.
#include "analytics/analytics.h"

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/buildinfo.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace quelta::analytics {

// Holds the process's one PostHog client together with the identity it reports under, and carries
// events from the program to it. Start-up creates the client, takes the distinct id from the
// identity file and puts both into activeClient in one exchange. Capturing and closing each work
// on their own copy of that binding, so the client stays alive for as long as they use it, and
// both return at once when no client is installed. A close that overruns its time-out leaves its
// thread in a list guarded by lateMu, to be joined later.
seams::Shared<ClientBinding> activeClient;

namespace {
// Closes that outlasted their time-out, joined by waitForLateCloses(). Never destroyed:
// the process may end while one still waits for a hung client.
std::mutex lateMu;
// Takes no lock itself: callers hold lateMu for as long as they use the list.
std::vector<std::thread>& lateCloses() {
  static auto* threads = new std::vector<std::thread>();
  return *threads;
}

}  // namespace

const std::string& hostname() {
  static const std::string name = platform::hostName();
  return name;
}

std::string newUUID() { return posthog::randomUUID(); }

// A file holding "abc" and a line feed gives "abc"; a blank or unreadable file counts as having no
// id. The host name fallback is not written, so the next start tries to store a UUID again.
std::string machineIDAt(const std::filesystem::path& path) {
  if (auto content = readWholeFile(path)) {
    std::string id = trimSpace(*content);
    if (!id.empty()) return id;
  }
  std::string id = newUUID();
  // An empty id means the random source failed; it is not written and the host name is used
  // instead.
  if (!id.empty() && atomicWriteFile(path, id + "\n")) {
    // The file is meant to be readable by everyone, whatever the process's umask.
    std::error_code ec;
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace, ec);
    return id;
  }
  logf("WARN: cannot persist machine_id at ", platform::pathToUtf8(path), "; using hostname");
  return hostname();
}

void useClient(std::shared_ptr<posthog::Client> client, std::string distinctId) {
  // Keeps the rule that a binding without a client carries no identity.
  if (!client) distinctId.clear();
  activeClient.exchange(ClientBinding{std::move(client), std::move(distinctId)});
}

void initAnalyticsWith(const std::string& key, const std::string& host, const std::filesystem::path& machineIdPath,
                       posthog::Settings base) {
  // Checked before anything else, so a build without a key neither creates a client nor touches
  // the identity file.
  if (key.empty()) {
    logf("ANALYTICS_OFF: no PostHog key stamped in this build");
    return;
  }
  base.endpoint = host;
  base.shutdownTimeout = clientShutdownTimeout;
  auto client = posthog::newClient(key, std::move(base));
  if (!client) {
    logf("ANALYTICS_ERROR: init: ", client.error().text());
    return;
  }
  std::string id = machineIDAt(machineIdPath);
  useClient(std::shared_ptr<posthog::Client>(std::move(*client)), id);
  logf("ANALYTICS_ON: PostHog enabled, distinct_id ", id);
}

void initAnalytics() {
  // After a start that failed there is still no client, so a later call tries again.
  if (activeClient.get().client) return;  // started once per process
  initAnalyticsWith(build::postHogKey, build::postHogHost, pathBesideExe("machine_id"));
}

void capture(const std::string& event, Json properties) {
  auto a = activeClient.get();
  if (!a.client) return;
  try {
    // Anything that is not an object is replaced by an empty one, and the event still goes out
    // with the common properties.
    Json props = properties.is_object() ? std::move(properties) : Json::object();
    // The common properties come last and replace a caller's value of the same key.
    static constexpr const char* common[] = {"app_source", "platform", "agent_build", "hostname"};
    for (const char* key : common) props.erase(key);
    props["app_source"] = "desktop-printer";
    props["platform"] = platform::buildPlatform;
    props["agent_build"] = build::version;
    props["hostname"] = hostname();
    posthog::Message message{event, a.distinctId, std::move(props), std::chrono::system_clock::now()};
    if (auto queued = a.client->enqueue(std::move(message)); !queued) {
      logf("ANALYTICS_ERROR: enqueue ", event, ": ", queued.error().text());
    }
  } catch (...) {
    // An event that cannot be built is lost; the caller is never told.
  }
}

// The binding stays installed afterwards, so a later capture reaches a closed client and its
// refusal is logged.
void closeAnalyticsWithin(std::chrono::milliseconds timeout) {
  auto a = activeClient.get();
  if (!a.client) return;
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // The thread holds its own references to the client and the promise, because both must outlive
  // this call when the wait below runs out.
  std::thread closer([client = a.client, finished] {
    (void)client->close();
    finished->set_value();
  });
  if (done.wait_for(timeout) == std::future_status::ready) {
    closer.join();
    return;
  }
  {
    // Destroying a std::thread that is still joinable ends the process, so the thread is moved
    // into the list.
    std::lock_guard g(lateMu);
    lateCloses().push_back(std::move(closer));
  }
  logf("ANALYTICS_ERROR: close timed out after ",
       formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
}

void waitForLateCloses() {
  std::vector<std::thread> late;
  {
    std::lock_guard g(lateMu);
    // The list is emptied under the lock and joined outside it, so a close that times out
    // meanwhile can still add its thread.
    late.swap(lateCloses());
  }
  for (auto& t : late) t.join();
}

void closeAnalytics() { closeAnalyticsWithin(analyticsCloseTimeout); }

}  // namespace quelta::analytics
