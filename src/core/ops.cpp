// The replaceable outward operations, empty until the program installs the real ones.
#include "core/ops.h"

namespace quelta::ops {

// Empty until the program installs the real operations (app/ops_real.cpp); a call before
// that is a programming error caught by the tests.
std::function<bool()> serverReachable;
std::function<Status(const std::string&, const std::vector<std::string>&)> runCommand;
std::function<ScResult()> scQuery;
std::function<void(int)> exitProcess;
std::function<Result<std::vector<std::string>>()> listPrinters;
std::function<Result<std::unique_ptr<spooler::Job>>(const std::string&)> openSpooler;

}  // namespace quelta::ops
