// The outward operations' variables, empty until start-up installs them.
#include "ops/ops.h"

namespace quelta::ops {

// The real operations come from seams::installReal (app/seams.cpp); a call before that
// is a programming error caught by the tests.
std::function<bool()> serverReachable;
std::function<Status(const std::string&, const std::vector<std::string>&)> runCommand;
std::function<ScResult()> scQuery;
std::function<void(int)> exitProcess;
std::function<Result<std::vector<std::string>>()> listPrinters;

}  // namespace quelta::ops
