// render_bench [--fixtures=DIR] [benchmark flags]   time each fixture's full conversion
// render_bench --fixtures=DIR --peak-rss=NAME       convert NAME once, print peak memory
//
// The fixtures come from bench/make_bench_fixtures.py. Each benchmark runs the generator
// the print path calls for that image, from the PNG file to the finished byte stream,
// with the file in the page cache and the process warm.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/png_encoder.h"
#include "render/render.h"

namespace {

std::filesystem::path fixtures = "bench-fixtures";

enum class Kind { escpos, tspl };

struct Case {
  const char* name;  // benchmark name
  const char* file;
  Kind kind;
  int widthMM, arg2;  // ESC/POS: width mm, max dots; TSPL: label width, height mm
  quelta::render::Dither dither;
};

using quelta::render::Dither;

const Case cases[] = {
    {"receipt_576_to_576", "receipt_576x2000.png", Kind::escpos, 80, 576, Dither::none},
    {"receipt_576_to_384", "receipt_576x2000.png", Kind::escpos, 58, 384, Dither::none},
    {"web_1152x4000_to_576", "web_1152x4000.png", Kind::escpos, 80, 576, Dither::none},
    // The dithering modes on the same receipt: each within 1.5 times the threshold's time.
    {"web_1152x4000_to_576_floyd_steinberg", "web_1152x4000.png", Kind::escpos, 80, 576, Dither::floydSteinberg},
    {"web_1152x4000_to_576_atkinson", "web_1152x4000.png", Kind::escpos, 80, 576, Dither::atkinson},
    {"web_1152x4000_to_576_ordered", "web_1152x4000.png", Kind::escpos, 80, 576, Dither::ordered},
    {"logo_1000_to_384", "logo_1000x500.png", Kind::escpos, 58, 384, Dither::none},
    {"label_400", "label_400x240.png", Kind::tspl, 50, 30, Dither::none},
    {"label_800_to_400", "label_800x480.png", Kind::tspl, 50, 30, Dither::none},
};

quelta::Result<std::vector<std::uint8_t>> convert(const Case& c) {
  const auto path = fixtures / c.file;
  if (c.kind == Kind::escpos) return quelta::render::generateImageCommandsESCPOS(path, c.widthMM, c.arg2, c.dither);
  return quelta::render::generateImageCommandsTSPL(path, c.widthMM, c.arg2, 1, false, c.dither);
}

void run(benchmark::State& state, const Case& c) {
  for (auto _ : state) {
    auto out = convert(c);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}

// What a job's picture costs beside the print itself: the web receipt converted with a
// copy of its page kept, and that page (576 x 2000 dots) encoded as a PNG.
void pageKept(benchmark::State& state) {
  for (auto _ : state) {
    quelta::render::Pages pages;
    auto out = quelta::render::generateImageCommandsESCPOS(fixtures / "web_1152x4000.png", 80, 576, Dither::none, &pages);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(pages.data());
  }
}

void pagePng(benchmark::State& state) {
  quelta::render::Pages pages;
  auto out = quelta::render::generateImageCommandsESCPOS(fixtures / "web_1152x4000.png", 80, 576, Dither::none, &pages);
  if (!out || pages.size() != 1) {
    state.SkipWithError("no page");
    return;
  }
  const auto& page = pages.front();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = quelta::platform::encodeDotsPng(static_cast<std::uint32_t>(page.width),
                                               static_cast<std::uint32_t>(page.dots.height), page.dots.bytes);
    if (!png) {
      state.SkipWithError(png.error().text().c_str());
      return;
    }
    bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

// The process's peak resident set (VmHWM). Unlike getrusage's ru_maxrss it starts afresh
// at exec, so the parent's memory does not count.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string peakOf;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--fixtures=", 11) == 0) {
      fixtures = argv[i] + 11;
    } else if (std::strncmp(argv[i], "--peak-rss=", 11) == 0) {
      peakOf = argv[i] + 11;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!peakOf.empty()) {
    for (const Case& c : cases) {
      if (peakOf != c.name) continue;
      const long before = peakKiB();
      auto out = convert(c);
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().text().c_str());
        return 1;
      }
      std::printf("{\"case\": \"%s\", \"peak_kib\": %ld, \"before_kib\": %ld, \"stream_bytes\": %zu}\n", c.name,
                  peakKiB(), before, out->size());
      return 0;
    }
    std::fprintf(stderr, "unknown case %s\n", peakOf.c_str());
    return 2;
  }
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { run(s, c); })->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("web_1152x4000_to_576_page_kept", pageKept)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("web_1152x4000_page_png", pagePng)->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
