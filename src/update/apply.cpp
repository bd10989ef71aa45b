// Installing a release: download and verify beside the running program, swap the files
// by renaming (the running file is never overwritten in place), hand over to the
// restart; and the start-up clean-up of the spare files earlier swaps left.
#include "base/text.h"
#include "core/log.h"
#include "platform/platform.h"
#include "update/update.h"

namespace quelta::update {

namespace {

constexpr int spareNames = 5;

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += platform::pathFromUtf8(suffix);
  return out;
}

Error opError(std::string_view op, const std::filesystem::path& from,
              const std::filesystem::path& to, const std::error_code& ec) {
  return Error(cat(op, " ", platform::pathToUtf8(from), " ", platform::pathToUtf8(to), ": ",
                   ec.message()));
}

std::filesystem::path spareName(const std::filesystem::path& exePath, int attempt) {
  return withSuffix(exePath, attempt == 0 ? std::string(".old") : cat(".old", attempt));
}

// Where the running file can be replaced: a second name of the old program as the spare,
// then one rename of the new file over the program's name. At every moment the name
// holds a whole program, the old one or the new one.
Status replaceInPlace(const std::filesystem::path& exePath, const std::filesystem::path& newPath) {
  auto& fs = fileOps();
  std::optional<std::filesystem::path> spare;
  std::optional<Error> lastError;
  for (int attempt = 0; attempt < spareNames; ++attempt) {
    auto name = spareName(exePath, attempt);
    fs.remove(name);  // a spare that cannot be deleted stays; the link then fails
    if (auto ec = fs.link(exePath, name); ec) {
      lastError = opError("link", exePath, name, ec);
      continue;
    }
    spare = name;
    break;
  }
  if (!spare) {
    fs.remove(newPath);
    return failWrap("keep current exe", *lastError);
  }
  if (auto ec = fs.rename(newPath, exePath); ec) {
    fs.remove(*spare);
    fs.remove(newPath);
    return failWrap("move new exe into place", opError("rename", newPath, exePath, ec));
  }
  return {};
}

// Where the running file can only be renamed (Windows): it moves to the spare name and
// the new file into its place right after, nothing in between. Until the second rename
// no file holds the program's name; the new file is therefore deleted only once the old
// one is back.
Status renameAside(const std::filesystem::path& exePath, const std::filesystem::path& newPath) {
  auto& fs = fileOps();
  std::optional<std::filesystem::path> spare;
  std::optional<Error> lastError;
  for (int attempt = 0; attempt < spareNames; ++attempt) {
    auto name = spareName(exePath, attempt);
    fs.remove(name);  // a spare still held by a running image stays; the rename then fails
    if (auto ec = fs.rename(exePath, name); ec) {
      lastError = opError("rename", exePath, name, ec);
      continue;
    }
    spare = name;
    break;
  }
  if (!spare) {
    fs.remove(newPath);
    return failWrap("rename current exe", *lastError);
  }
  auto moveEc = fs.rename(newPath, exePath);
  if (!moveEc) return {};
  Error moveError = opError("rename", newPath, exePath, moveEc);
  if (auto backEc = fs.rename(*spare, exePath); backEc) {
    Error backError = opError("rename", *spare, exePath, backEc);
    return fail(Error::wrapAs(
        cat("move new exe into place: ", moveError.text(), "; move old exe back: ", backError.text(),
            "; the new exe stays at ", platform::pathToUtf8(newPath), ", the old one at ",
            platform::pathToUtf8(*spare)),
        Error::join({moveError, backError})));
  }
  fs.remove(newPath);
  return failWrap("move new exe into place", moveError);
}

}  // namespace

Status swapBinary(const std::filesystem::path& exePath, const std::filesystem::path& newPath) {
  auto& fs = fileOps();
  // Executable before it takes the program's name, so the name never holds a file that
  // cannot be started.
  if (auto ec = fs.makeExecutable(newPath); ec) {
    fs.remove(newPath);
    return failWrap("chmod new exe", Error(cat("chmod ", platform::pathToUtf8(newPath), ": ",
                                               ec.message())));
  }
  return fs.replaceRunning ? replaceInPlace(exePath, newPath) : renameAside(exePath, newPath);
}

void cleanupOldBinaries(const std::filesystem::path& exeDir) {
  auto exe = environment().executablePath();
  if (!exe) return;
  const std::string prefix = platform::pathToUtf8(exe->filename()) + ".old";
  std::vector<std::filesystem::path> stale;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(exeDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::pathToUtf8(it->path().filename());
    if (name.find(".old") != std::string::npos && name.starts_with(prefix)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) {
    if (!fileOps().remove(p)) logf("OTA_CHECK: removed stale ", platform::pathToUtf8(p.filename()));
  }
}

Result<bool> applyUpdate(const Manifest& m) {
  std::lock_guard lock(updateMu);
  auto& env = environment();
  if (restartPending) {
    logf("OTA_CHECK: restart pending; skipping duplicate apply");
    return false;
  }
  auto exePath = env.executablePath();
  if (!exePath) return failWrap("locate executable", Error("the program's own path is unknown"));
  logf("OTA_UPDATING: ", env.currentVersion, " -> ", m.Version);

  if (!env.publicKey.empty()) {
    if (auto st = verifyManifestSignature(m, env.publicKey); !st) {
      return failWrap("download/verify", st.error());
    }
  }
  if (auto st = checkBinaryName(m.Binary); !st) return failWrap("download/verify", st.error());

  const auto newPath = withSuffix(*exePath, ".new");
  net::HttpClientOptions options;
  options.timeout = otaRequestTimeout;
  auto client = env.newClient(options);
  if (auto st = downloadAndVerify(*client, binaryURL(env.platformName, m.Binary), m.SHA256, newPath);
      !st) {
    return failWrap("download/verify", st.error());
  }
  if (auto st = swapBinary(*exePath, newPath); !st) return failWrap("swap binary", st.error());

  restartPending = true;
  RestartPlan plan = currentRestartPlan(platform::pathToUtf8(exePath->parent_path()));
  if (plan.kind != restartUnsupported) {
    logf("OTA_OK: updated to ", m.Version, "; restarting service");
    doRestart(plan.kind, plan.name, plan.args, restartDelay);
    return true;
  }
  logf("OTA_OK: updated to ", m.Version, "; restart required (no service manager on ",
       env.platformName, ")");
  return false;
}

}  // namespace quelta::update
