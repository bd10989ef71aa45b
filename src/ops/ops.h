// The replaceable outward operations. Code reaches these effects only through the
// variables below, seams listed in app/seams.h: they are empty until the entry point
// installs the real implementations (seams::installReal), and tests replace them with
// seams::Override.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace quelta::ops {

struct ScResult {
  std::string output;
  int exitCode = 0;
  bool execFailed = false;
};

extern std::function<bool()> serverReachable;
extern std::function<Status(const std::string& program, const std::vector<std::string>& args)>
    runCommand;
extern std::function<ScResult()> scQuery;
extern std::function<void(int status)> exitProcess;
extern std::function<Result<std::vector<std::string>>()> listPrinters;

}  // namespace quelta::ops
