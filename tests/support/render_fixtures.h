// Shared helpers of the render tests: fixture paths and expected bitmaps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelta::render::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUELTA_TEST_DATA) / "render" / name;
}

// The whole content of a fixture file (expected bitmaps are NAME.bits).
inline std::vector<std::uint8_t> fixtureBytes(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> inverted(std::vector<std::uint8_t> v) {
  for (auto& b : v) b = static_cast<std::uint8_t>(~b);
  return v;
}

inline std::string errorText(const Error& e) { return e.text(); }

}  // namespace quelta::render::testing
