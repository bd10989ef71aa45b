// The PostHog client: a bounded queue, batches sent by one sender thread, retries and shutdown.
#include "analytics/posthog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/log.h"
#include "platform/crypto.h"

namespace quelta::analytics::posthog {

// Queues events in memory and posts them in batches from one background thread. Enqueueing adds to
// the queue in Shared and wakes the thread when it has something new to decide; the thread takes a
// batch off, releases the lock, and encodes, sends and retries it. Closing sets a flag and a
// deadline under the same mutex, and from then on requests and retry waits are fitted to that
// deadline. What could not be sent is counted, so that close can report it.
const Error errQueueFull("queue is full");
const Error errClosed("client is closed");
const Error errBadSettings("bad analytics settings");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fills with zeros on the left: 7 at width 3 gives "007". A longer value is kept whole.
std::string pad(long long value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

bool retryableStatus(int status) {
  return status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Retry-After as a number of seconds; nothing for the date form or anything unreadable.
std::optional<long long> retryAfterSeconds(std::string_view value) {
  std::string v = trimSpace(value);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number too big for long long is still a readable wait, so it becomes the largest value and
  // retryDecision cuts it to the cap.
  if (ec == std::errc::result_out_of_range && end == v.data() + v.size()) {
    return std::numeric_limits<long long>::max();
  }
  // The whole text must be the number: "120" gives 120, while "12.5" leaves ".5" unread and gives
  // nothing.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The steady clock measures the time spent in the queue, so a change of the system time does not
// disturb flushing.
struct Queued {
  Message message;
  Clock::time_point at;  // when it was queued
};

// Everything the background thread shares with the client object. The thread holds its
// own reference, so it stays safe while it ends after a timed-out close.
struct Shared {
  // The key, the URL and the settings are filled in before the thread starts and only read
  // afterwards, so they need no lock.
  std::string key;
  std::string batchURL;
  Settings settings;

  // Guards the queue, the counts, the flags and the deadline below.
  std::mutex mu;
  std::condition_variable wake;  // new events, a full batch, close
  std::condition_variable done;  // the thread has finished
  std::deque<Queued> queue;
  std::size_t inFlight = 0;     // events of the batch being sent
  bool closing = false;
  Clock::time_point deadline;   // of the close, once closing
  bool finished = false;
  std::size_t undelivered = 0;  // events given up on after close began

  void log(std::string_view message) const {
    if (settings.log) {
      settings.log(message);
    } else {
      logger::log(message);
    }
  }
};

// Moves the properties out of the batch, so a batch can be encoded only once. deliver keeps the
// body for all its attempts, so a retry repeats the same uuids and timestamps.
std::string buildBody(const Shared& s, std::vector<Message>& batch) {
  Json items = Json::array();
  for (auto& m : batch) {
    Json props = m.properties.is_object() ? std::move(m.properties) : Json::object();
    props["$lib"] = libName;
    props["$lib_version"] = libVersion;
    Json item = Json::object();
    item["type"] = "capture";
    item["event"] = m.event;
    item["distinct_id"] = m.distinctId;
    item["properties"] = std::move(props);
    item["timestamp"] = isoTimestamp(m.timestamp.value_or(std::chrono::system_clock::now()));
    if (std::string id = randomUUID(); !id.empty()) item["uuid"] = std::move(id);
    items.push_back(std::move(item));
  }
  Json body = Json::object();
  body["api_key"] = s.key;
  body["batch"] = std::move(items);
  body["sent_at"] = isoTimestamp(std::chrono::system_clock::now());
  return encodeJson(body);
}

// Waits `delay` before a retry. False when the close deadline comes first: the batch is
// then given up.
bool waitBeforeRetry(Shared& s, milliseconds delay) {
  std::unique_lock lk(s.mu);
  // A fixed end point, so being woken early does not lengthen the wait.
  const auto until = Clock::now() + delay;
  for (;;) {
    if (s.closing) {
      // With 2 s left before the deadline, a delay of 4 s gives up at once, while one of 1 s is
      // waited out in full.
      if (until > s.deadline) return false;
      while (Clock::now() < until) s.wake.wait_until(lk, until);
      return true;
    }
    // New events also signal wake, but only closing ends this wait early; the loop then measures
    // the delay against the deadline.
    if (!s.wake.wait_until(lk, until, [&] { return s.closing; })) return true;
  }
}

// Sends one batch, retrying as the rules allow. Never throws.
void deliver(Shared& s, std::vector<Message> batch) {
  const std::size_t count = batch.size();
  // A batch given up at shutdown moves from in flight to undelivered in one step, so a
  // close that counts them meanwhile counts each event once.
  auto giveUp = [&](std::string_view why) {
    std::lock_guard g(s.mu);
    // Outside a close the drop is only logged, and run resets inFlight itself.
    if (s.closing) {
      s.undelivered += count;
      s.inFlight = 0;
    }
    // Runs with mu held, so a settings.log function must not call enqueue or close, which lock the
    // same mutex.
    s.log(cat("ANALYTICS_ERROR: batch of ", count, " event(s) dropped: ", why));
  };

  net::HttpRequest request;
  request.method = "POST";
  request.url = s.batchURL;
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", cat(libName, "/", libVersion)}};
  try {
    request.body = buildBody(s, batch);
  } catch (const std::exception& e) {
    giveUp(cat("encode: ", e.what()));
    return;
  }

  // attempt counts requests. With maxRetries at 3, retryDecision refuses after the fourth request,
  // and the text then says "after 3 retries".
  for (int attempt = 1;; ++attempt) {
    milliseconds timeout = s.settings.requestTimeout;
    {
      std::lock_guard g(s.mu);
      if (s.closing) {
        auto left = std::chrono::duration_cast<milliseconds>(s.deadline - Clock::now());
        if (left < milliseconds(1)) {
          // Counted here directly, because giveUp would lock mu a second time.
          s.undelivered += count;
          s.inFlight = 0;
          return;
        }
        // With 1.2 s left until the deadline, a request limit of 10 s shrinks to 1.2 s.
        timeout = std::min(timeout, left);
      }
    }
    net::HttpClientOptions options;
    options.timeout = timeout;
    options.maxRedirects = 0;
    std::unique_ptr<net::HttpClient> client =
        s.settings.newClient ? s.settings.newClient(options) : net::newHttpClient(options);

    int status = 0;
    std::string retryAfter;
    std::string failure;
    if (!client) {
      // The status stays 0, so this is retried like a network error.
      failure = "no HTTP client";
    } else {
      auto answer = client->send(request, {}, {});
      if (answer) {
        status = answer->status;
        if (status >= 200 && status <= 299) return;
        retryAfter = answer->header("Retry-After");
        failure = cat("status ", status);
      } else {
        failure = answer.error().text();
      }
    }

    RetryDecision next = retryDecision(status, retryAfter, attempt, s.settings);
    if (!next.retry) {
      giveUp(attempt > 1 ? cat(failure, " (after ", attempt - 1, " retries)") : failure);
      return;
    }
    if (s.settings.onRetry) s.settings.onRetry(attempt, next.delay);
    if (!waitBeforeRetry(s, next.delay)) {
      giveUp(cat(failure, "; no time left before shutdown"));
      return;
    }
  }
}

// Holds mu except while a batch is being delivered. While the client is open, a full batch goes
// out at once, an empty queue sleeps, and a partial batch waits until its oldest event has aged by
// flushInterval. Each wake-up goes back to the top and decides afresh.
void run(std::shared_ptr<Shared> s) {
  const Settings& cfg = s->settings;
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->closing) {
      // Once closing, partial batches are sent without waiting, until the queue is empty or the
      // deadline has passed.
      if (s->queue.empty() || Clock::now() >= s->deadline) break;
    } else if (s->queue.size() < cfg.batchSize) {
      if (s->queue.empty()) {
        s->wake.wait(lk, [&] { return s->closing || !s->queue.empty(); });
        continue;
      }
      const auto due = s->queue.front().at + cfg.flushInterval;
      if (Clock::now() < due) {
        s->wake.wait_until(lk, due, [&] { return s->closing || s->queue.size() >= cfg.batchSize; });
        continue;
      }
    }
    std::vector<Message> batch;
    const std::size_t n = std::min(s->queue.size(), cfg.batchSize);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(s->queue.front().message));
      s->queue.pop_front();
    }
    // Set under the same lock as the removal from the queue, so a close counting meanwhile does
    // not miss these events.
    s->inFlight = n;
    // deliver locks mu itself, and enqueue must be able to go on during the request.
    lk.unlock();
    deliver(*s, std::move(batch));
    lk.lock();
    s->inFlight = 0;
  }
  // Events still queued at the deadline are lost. They are counted before finished is set, so
  // close reads the final number.
  s->undelivered += s->queue.size();
  s->queue.clear();
  s->finished = true;
  s->done.notify_all();
}

class BatchClient final : public Client {
 public:
  explicit BatchClient(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {
    // The thread gets its own reference to the shared state. Starting it may throw, which
    // newClient turns into an error.
    thread_ = std::thread(run, s_);
  }
  // Closes, then waits for the sender: after a timed-out close it ends once its request in
  // flight does (that request's own time limit bounds the wait; every later one is cut
  // to the close deadline).
  ~BatchClient() override {
    (void)close();
    // A close that ended in time has joined the thread already.
    if (thread_.joinable()) thread_.join();
  }

  Status enqueue(Message message) override {
    if (!message.timestamp) message.timestamp = std::chrono::system_clock::now();
    std::size_t size = 0;
    {
      std::lock_guard g(s_->mu);
      if (s_->closing) return fail(errClosed);
      // The limit covers waiting events only; the batch in flight is not counted.
      if (s_->queue.size() >= s_->settings.queueLimit) {
        return fail(Error::wrapAs(cat("queue is full (", s_->settings.queueLimit, " events)"), errQueueFull));
      }
      s_->queue.push_back({std::move(message), Clock::now()});
      size = s_->queue.size();
    }
    // The thread sleeps either for a first event or for a full batch, so only these two sizes
    // matter to it: with batchSize 100, events 2 to 99 wake nobody.
    if (size == 1 || size == s_->settings.batchSize) s_->wake.notify_all();
    return {};
  }

  Status close() override {
    std::unique_lock lk(s_->mu);
    if (closeCalled_) return fail(errClosed);
    closeCalled_ = true;
    s_->closing = true;
    // Set under the same lock as closing, because the thread reads the deadline as soon as it sees
    // that flag.
    s_->deadline = Clock::now() + s_->settings.shutdownTimeout;
    s_->wake.notify_all();
    const bool finished = s_->done.wait_until(lk, s_->deadline, [&] { return s_->finished; });
    if (!finished) {
      // An event is in just one of the three counts: 250 queued and 100 in flight make 350.
      const std::size_t left = s_->queue.size() + s_->inFlight + s_->undelivered;
      lk.unlock();
      const std::string text = cat("delivery stopped at the ", formatDuration(s_->settings.shutdownTimeout),
                                   " shutdown time-out; ", left, " event(s) not delivered");
      s_->log(cat("ANALYTICS_ERROR: ", text));
      return fail(text);
    }
    const std::size_t lost = s_->undelivered;
    lk.unlock();
    // finished is set at the very end of run, so this join is short.
    thread_.join();
    if (lost > 0) return fail(cat(lost, " event(s) not delivered"));
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  std::thread thread_;
  bool closeCalled_ = false;  // guarded by s_->mu
};

}  // namespace

RetryDecision retryDecision(int status, std::string_view retryAfter, int retry, const Settings& settings) {
  // The default result means no retry.
  if (!retryableStatus(status) || retry < 1 || retry > settings.maxRetries) return {};
  milliseconds delay = settings.retryBase;
  // From a base of 1 s the waits are 1, 2 and 4 s. Stopping at the cap also keeps the doubling
  // from overflowing.
  for (int i = 1; i < retry && delay < settings.retryCap; ++i) delay *= 2;
  if (status != 0) {
    if (auto seconds = retryAfterSeconds(retryAfter)) {
      // A cap of 30 s gives 31 here: a huge header value is cut to 31 s before the multiplication,
      // which so cannot overflow, and the final min brings it down to 30 s. A header of 5 gives 5
      // s, whatever the back-off was.
      const long long capSeconds = settings.retryCap.count() / 1000 + 1;
      delay = milliseconds(std::min(*seconds, capSeconds) * 1000);
    }
  }
  return {true, std::min(delay, settings.retryCap)};
}

std::string randomUUID() {
  std::array<std::byte, 16> b{};
  if (!crypto::randomBytes(b)) return {};
  // Sets the version and variant bits of a version-4 UUID: 0xff becomes 0x4f in byte 6 and 0xbf in
  // byte 8.
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  const std::string hex = crypto::toHex(b);
  return cat(hex.substr(0, 8), "-", hex.substr(8, 4), "-", hex.substr(12, 4), "-", hex.substr(16, 4), "-",
             hex.substr(20, 12));
}

std::string isoTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 also falls on its right day with a time
  // of day that is not negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<milliseconds>(t - day)};
  return cat(pad(static_cast<int>(ymd.year()), 4), "-", pad(static_cast<unsigned>(ymd.month()), 2), "-",
             pad(static_cast<unsigned>(ymd.day()), 2), "T", pad(hms.hours().count(), 2), ":",
             pad(hms.minutes().count(), 2), ":", pad(hms.seconds().count(), 2), ".",
             pad(hms.subseconds().count(), 3), "Z");
}

Result<std::unique_ptr<Client>> newClient(std::string apiKey, Settings settings) {
  if (apiKey.empty()) return fail(Error::wrap("empty project key", errBadSettings));
  std::string endpoint = trimSpace(settings.endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (auto ok = net::checkFetchableURL(endpoint); !ok) {
    return fail(Error::wrapAs(cat("endpoint ", quote(endpoint), ": ", ok.error().text()), errBadSettings));
  }
  // With a size of 0, run would see every queue as a full batch and send empty ones without pause.
  settings.batchSize = std::max<std::size_t>(settings.batchSize, 1);
  settings.maxRetries = std::max(settings.maxRetries, 0);
  auto shared = std::make_shared<Shared>();
  // All of this must be in place before BatchClient is made, because its constructor starts the
  // thread.
  shared->key = std::move(apiKey);
  shared->batchURL = endpoint + "/batch/";
  shared->settings = std::move(settings);
  try {
    return std::unique_ptr<Client>(std::make_unique<BatchClient>(std::move(shared)));
  } catch (const std::exception& e) {
    return fail(cat("start sender thread: ", e.what()));
  }
}

}  // namespace quelta::analytics::posthog
