// Process-wide state of the restart and update machinery, and what it depends on.
#include "analytics/analytics.h"
#include "config/config.h"
#include "core/buildinfo.h"
#include "platform/platform.h"
#include "service/service.h"
#include "update/update.h"

namespace quelta::update {

std::atomic<bool> restartPending{false};
std::atomic<int> endStatus{0};
std::mutex updateMu;

std::atomic<bool> serviceForm{false};

void setServiceDaemon(bool on) { serviceForm = on; }
bool serviceDaemon() { return serviceForm; }

Environment defaultEnvironment() {
  Environment e;
  e.releaseBaseURL = build::otaBaseURL;
  while (!e.releaseBaseURL.empty() && e.releaseBaseURL.back() == '/') e.releaseBaseURL.pop_back();
  e.platformName = platform::buildPlatform;
  e.currentVersion = build::version;
  e.publicKey = build::otaPublicKey;
  e.executablePath = [] { return platform::executablePath(); };
  e.newClient = [](const net::HttpClientOptions& o) { return net::newHttpClient(o); };
  // Asked anew at each poll, so a changed setting takes effect without a restart. With no
  // configuration store the poller may update.
  e.autoUpdateEnabled = [] {
    auto store = config::printerStore;
    return store ? config::autoUpdateEnabled(store->Get()) : true;
  };
  e.endProcess = [] { platform::requestShutdown(); };
  // An unknown program path counts as not being the system's own service.
  e.ownService = [] {
    auto exe = platform::executablePath();
    return exe && service::restartPath(*exe) == service::RestartPath::recovery;
  };
  e.capture = [](const std::string& event, Json props) {
    analytics::capture(event, std::move(props));
  };
  return e;
}

// Built once on first use and then shared by reference: a change made through it is seen by all
// later callers. It has no lock of its own, so change it before other threads use it.
Environment& environment() {
  static Environment e = defaultEnvironment();
  return e;
}

FileOps defaultFileOps() {
  FileOps f;
  f.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  };
  f.link = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    // A name already taken is returned as it is, without trying the copy, so that the caller can
    // go on to the next spare name.
    if (!ec || ec == std::errc::file_exists) return ec;
    // File systems without hard links (FAT, some network shares) refuse the link:
    // the spare is then a copy.
    std::error_code copyEc;
    if (std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, copyEc)) return copyEc;
    // Removes a copy that broke off part-way, which must not pass for a usable spare. When the
    // error is file_exists, the file at `to` is not ours and stays.
    if (copyEc != std::errc::file_exists) {
      std::error_code ignored;
      std::filesystem::remove(to, ignored);
    }
    return copyEc;
  };
  f.remove = [](const std::filesystem::path& p) {
    std::error_code ec;
    // The standard remove returns false without an error for a missing file; this turns that into
    // no_such_file_or_directory, so an empty error code means a file really was deleted.
    if (!std::filesystem::remove(p, ec) && !ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return ec;
  };
  f.makeExecutable = [](const std::filesystem::path& p) {
    using std::filesystem::perms;
    std::error_code ec;
    std::filesystem::permissions(p,
                                 perms::owner_all | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec,
                                 std::filesystem::perm_options::replace, ec);
    return ec;
  };
  f.replaceRunning = platform::runningProgramReplaceable;
  return f;
}

// One shared table, built on first use; replacing a member changes that operation for each later
// use through this reference, while defaultFileOps gives a fresh set to restore from.
FileOps& fileOps() {
  static FileOps f = defaultFileOps();
  return f;
}

}  // namespace quelta::update
