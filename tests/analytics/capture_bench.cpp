// How long capture() takes on the caller's task while the ingestion service hangs: the
// first batch's request never gets an answer, every later event waits in the queue.
// Built natively beside the tests; run build/tests/analytics/capture_bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "analytics/analytics.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;

void BM_CaptureWhileServiceHangs(benchmark::State& state) {
  std::atomic<int> seen{0};
  quelta::testing::LoopbackServer server([&](const quelta::testing::ServerRequest&, quelta::testing::Connection& c) {
    ++seen;
    c.pause(600s);
  });
  quelta::analytics::posthog::Settings s;
  s.endpoint = server.url("");
  s.flushInterval = 0ms;
  s.queueLimit = 10000000;  // the queue's bound is not what is measured here
  s.shutdownTimeout = 100ms;
  auto client = quelta::analytics::posthog::newClient("phc_bench_key", s);
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  std::shared_ptr<quelta::analytics::posthog::Client> shared(std::move(*client));
  std::optional<quelta::seams::Override<quelta::seams::Shared<quelta::analytics::ClientBinding>>> installed;
  installed.emplace(quelta::analytics::activeClient, quelta::analytics::ClientBinding{shared, "bench-machine"});
  quelta::analytics::capture("POS_AGENT_BOOT", {{"phase", "boot"}});
  while (seen == 0) std::this_thread::sleep_for(1ms);  // the service now hangs

  std::int64_t n = 0;
  for (auto _ : state) {
    quelta::analytics::capture("POS_PRINT_JOB_START", quelta::Json{{"order_id", "B-1"},
                                                                   {"printer_type", "kitchen"},
                                                                   {"printer_name", "Kitchen"},
                                                                   {"mode", "bill"},
                                                                   {"paper", "80mm/576dots"},
                                                                   {"sizing", "migrated"},
                                                                   {"reverse", false},
                                                                   {"images", ++n}});
  }
  installed.reset();
  (void)shared->close();
}
BENCHMARK(BM_CaptureWhileServiceHangs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
