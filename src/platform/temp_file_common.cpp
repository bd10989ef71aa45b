// The portable part of the temporary files: their names.
#include "platform/temp_file.h"

namespace quelta::platform {

std::string tempFileName(std::string_view pattern, std::uint32_t number) {
  std::string n = std::to_string(number);
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + n;
  return std::string(pattern.substr(0, star)) + n + std::string(pattern.substr(star + 1));
}

}  // namespace quelta::platform
