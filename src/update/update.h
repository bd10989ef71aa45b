// Restarting through the service manager, and updating the agent from its release folder:
// the manifest and the verified download, the swap of the running program file, the
// poller and the update endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "platform/http_client.h"

namespace quelta::update {

// ---------------------------------------------------------------------------------------
// Restart

enum RestartKind {
  restartUnsupported = 0,  // no service manager known: the agent cannot restart itself
  restartSelfExit = 1,     // end in order with status 0; the service manager starts the program again
  restartExec = 2,         // run a service-manager command that restarts the service
  // end in order with service::restartExitCode; the service manager's recovery starts the
  // program again (the service runs this program itself, without a wrapper)
  restartByRecovery = 3,
};

struct RestartPlan {
  RestartKind kind = restartUnsupported;
  std::string name;               // the program to run (restartExec only)
  std::vector<std::string> args;  // its arguments (restartExec only)
  bool operator==(const RestartPlan&) const = default;
};

// The delay between scheduling a restart and carrying it out, so that an answer written
// right after reaches its client.
inline constexpr std::chrono::milliseconds restartDelay{500};

// How this process restarts: "darwin" asks launchd; "windows" in the service form ends in
// order, with status 0 under a wrapper (which starts it again) or with the restart code
// when the service manager runs the program as its own service (`ownService`: its
// recovery starts it again), and outside the service form asks NSSM (nssm.exe in
// `exeDir`); every other platform cannot.
RestartPlan restartPlan(std::string_view goos, bool serviceDaemon, const std::string& exeDir, bool ownService);
// restartPlan for this process, asking the service manager about its service (only in the
// service form on Windows) through environment().ownService.
RestartPlan currentRestartPlan(const std::string& exeDir);

// Returns at once; carries the plan out after `delay` on a timer task of its own.
void doRestart(RestartKind kind, std::string name, std::vector<std::string> args,
               std::chrono::milliseconds delay);

// Waits until every restart scheduled so far has been carried out (and its task ended).
void waitForScheduledRestarts();

// Runs the service-manager command and waits for it. A failure is logged
// ("RESTART_ERROR: ..."), reported as "POS_RESTART_ERROR" and clears restartPending.
void execRestartCommand(const std::string& name, const std::vector<std::string>& args);

// POST /restart.
void handleRestart(const http::Request& req, http::Response& res);

// Whether this process runs in the service form (set once at start-up).
void setServiceDaemon(bool on);
bool serviceDaemon();
// The seam behind them (app/seams.h).
extern std::atomic<bool> serviceForm;

// ---------------------------------------------------------------------------------------
// Update state

// True from a successful swap until the process ends or a restart command fails.
extern std::atomic<bool> restartPending;
// The status the process ends with when it ends in order: 0, or the restart code of a
// restart by the service manager's recovery.
extern std::atomic<int> endStatus;
// Held for the whole of every applyUpdate().
extern std::mutex updateMu;

// ---------------------------------------------------------------------------------------
// Manifest and verified download

// The release manifest version.json.
struct Manifest {
  std::string Version;    // "version"
  std::string SHA256;     // "sha256": 64 hexadecimal digits, either letter case
  std::string Binary;     // "binary": the program file, relative to the platform folder
  std::string Signature;  // "signature": base64 of r||s, in signed releases only
  bool operator==(const Manifest&) const = default;
};

// Time limit of each release request (manifest or program file), body included.
inline constexpr std::chrono::seconds otaRequestTimeout{60};
// Larger manifests are refused unread.
inline constexpr size_t maxManifestBytes = 1 << 20;

// "<otaBaseURL>/<platform>/version.json" and "<otaBaseURL>/<platform>/<file>".
std::string manifestURL(std::string_view platformName);
std::string binaryURL(std::string_view platformName, std::string_view fileName);

// The first JSON value of the text as a manifest: member names matched without regard to
// letter case (the later of two wins), other members ignored, null or absent left empty,
// any other type an error. Without `readSignature` (a build without a release key)
// "signature" is one of the other members, whatever its type.
Result<Manifest> decodeManifest(std::string_view body, bool readSignature);

// GET the URL: transport errors unchanged, "manifest <url>: status <n>" for any status
// but 200, "decode manifest: ..." for a body that is not a manifest; its "signature" is
// read only when a release key is built in. The manifest and the program file are never
// fetched over http once a redirect chain is on https (net::errInsecureRedirect, logged
// as "OTA_REDIRECT_REFUSED: ...").
Result<Manifest> fetchManifest(net::HttpClient& client, const std::string& url);
// The running platform's manifest from the release folder, with a fresh client.
Result<Manifest> latestManifest();

// Downloads the URL to `destination` while hashing it; succeeds only when the SHA-256
// equals `expectedDigest` (either letter case), and only once the file is flushed to the
// disk (platform::syncToDisk), so that the swap never names a file a power cut could still
// empty. After any failure that came once the file had been created, no file is left at
// `destination`.
Status downloadAndVerify(net::HttpClient& client, const std::string& url,
                         const std::string& expectedDigest, const std::filesystem::path& destination);

// Signed releases: with a release key built in, the manifest's "signature" must be the
// base64 of an ECDSA P-256 / SHA-256 signature (r||s, 64 bytes) over the UTF-8 text
// version + "\n" + sha256 + "\n" + binary. The key is the base64 of the 65-byte
// uncompressed point, or of the DER SubjectPublicKeyInfo (PEM armour allowed).
std::string signedText(const Manifest& m);
Status verifyManifestSignature(const Manifest& m, std::string_view publicKey);

// Refuses program names that would leave the platform's release folder (empty, absolute,
// "." or ".." segments, backslashes, '%', '?' or '#').
Status checkBinaryName(std::string_view name);

// ---------------------------------------------------------------------------------------
// Swap and apply

// Downloads, verifies and swaps in the release, then schedules the restart. Answers
// whether a restart was scheduled. Holds updateMu throughout.
Result<bool> applyUpdate(const Manifest& m);

// Puts the verified new file (given mode 0755 first) in place of the program file and
// keeps the old program under the first spare name it can take (".old", then ".old1" to
// ".old4"). Where a running program's file can be replaced (FileOps::replaceRunning),
// the spare is a second name of the old file (a copy where the file system has no
// links) and one rename puts the new file over the program's name, so the name never
// goes missing. Elsewhere (Windows) the running file is renamed to the spare name and
// the new file renamed in right after; when that second rename fails the old file is
// renamed back, and when that fails too the new file is kept and both errors reported.
// The new file is deleted only when a failure leaves the old program at its name.
Status swapBinary(const std::filesystem::path& exePath, const std::filesystem::path& newPath);

// Deletes the spare files of earlier swaps: entries of the folder whose names begin with
// the program file's name followed by ".old".
void cleanupOldBinaries(const std::filesystem::path& exeDir);

// ---------------------------------------------------------------------------------------
// Poller and endpoints

inline constexpr std::chrono::seconds otaBootDelay{10};
inline constexpr std::chrono::minutes otaInterval{30};

// The poller: checkForUpdate after otaBootDelay, then every otaInterval, never
// overlapping. Runs for the life of the process.
void runUpdater();
// The same with its own timing, until `stop` is requested.
void runUpdater(std::stop_token stop, std::chrono::milliseconds bootDelay,
                std::chrono::milliseconds interval);

// One poll; never fails to its caller.
void checkForUpdate();

// Reports a failed check or installation as the event "POS_OTA_ERROR" with its stage.
void reportOtaError(const std::string& stage, const Error& e);

// An update is needed when both versions are known, the running one is not "dev" and
// they differ byte for byte.
bool needsUpdate(const Manifest& m, std::string_view currentVersion);

// GET /update/check and POST /update/apply.
void handleUpdateCheck(const http::Request& req, http::Response& res);
void handleUpdateApply(const http::Request& req, http::Response& res);

// ---------------------------------------------------------------------------------------
// What the update machinery depends on. Set from the build settings and the platform;
// only start-up code and tests change them (nothing a request sends reaches them).

struct Environment {
  std::string releaseBaseURL;  // the release folder, without a trailing slash
  std::string platformName;    // first path segment below it, and the restart platform
  std::string currentVersion;  // the running version
  std::string publicKey;       // release signing key; empty: releases are not signed
  std::function<std::optional<std::filesystem::path>()> executablePath;
  std::function<std::unique_ptr<net::HttpClient>(const net::HttpClientOptions&)> newClient;
  // Whether the poller may install updates (the configuration's "auto_update").
  std::function<bool()> autoUpdateEnabled;
  // A self-exit restart: ends the process in order, as a termination signal does (the
  // server stops taking requests and lets the running ones finish, analytics closes, the
  // process ends with status 0): platform::requestShutdown.
  std::function<void()> endProcess;
  // Whether the system's service manager runs this program as its own service, not under a
  // wrapper (service::restartPath); empty: not.
  std::function<bool()> ownService;
  // Usage events.
  std::function<void(const std::string& event, Json properties)> capture;
};
Environment& environment();
// The values above as the build and the platform give them.
Environment defaultEnvironment();

// File operations of the swap and the clean-up, replaceable so that tests can make
// them fail.
struct FileOps {
  // Renames `from` to `to`, replacing a file at `to`.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  // Gives the file `from` the second name `to` (a new name only), or makes `to` a copy
  // of it where the file system has no hard links.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      link;
  std::function<std::error_code(const std::filesystem::path&)> remove;
  std::function<std::error_code(const std::filesystem::path&)> makeExecutable;  // 0755
  // Whether `rename` may replace the file of a running program
  // (platform::runningProgramReplaceable).
  bool replaceRunning = true;
};
FileOps& fileOps();
FileOps defaultFileOps();

}  // namespace quelta::update
