// Print jobs: POST /print turns a request naming a printer type and PNG image URLs into
// one raw spooler document. The request is bound and resolved against the
// configuration (printer, mode "bill" or "label", paper size, reverse, beep), every
// image is downloaded into a temporary file and converted into ESC/POS or TSPL commands,
// and all command buffers (with the buzzer after the last image when beep is on) are
// written into a single raw job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "http/http.h"
#include "platform/http_client.h"
#include "print/budget.h"
#include "print/history.h"
#include "print/idempotency.h"
#include "print/previews.h"
#include "render/render.h"

namespace quelta::print {

// ---- Requests and their resolution ---------------------------------------------------

inline constexpr int defaultBillWidthMM = render::defaultBillWidthMM;      // 80
inline constexpr int defaultLabelWidthMM = render::defaultLabelWidthMM;    // 50
inline constexpr int defaultLabelHeightMM = render::defaultLabelHeightMM;  // 30
inline constexpr int billPrintDots58 = 384;  // printable dots across 58 mm receipt paper
inline constexpr int billPrintDots80 = 576;  // printable dots across any other receipt paper

// The body of POST /print.
struct PrintRequest {
  std::string PrinterType;           // "printer_type"
  std::string ImageURL;              // "image_url", used only when ImageURLs is empty
  std::vector<std::string> ImageURLs;  // "image_urls", in print order
  std::string OrderID;               // "order_id", reported only
  std::int32_t LabelWidthMM = 0;     // "label_width_mm"; 0: from the slot's paper size
  std::int32_t LabelHeightMM = 0;    // "label_height_mm"
  std::int32_t BillWidthMM = 0;      // "bill_width_mm"
  std::string BillMigrationState;    // "bill_migration_state"
  std::string LabelMigrationState;   // "label_migration_state"
  // "idempotency_key": 1 to 128 characters; empty: none. Requests with the same key print
  // once (IdempotencyStore).
  std::string IdempotencyKey;
  // "reprint": print again under an idempotency key whose earlier request printed or may
  // print, instead of answering as it did. Not part of the fingerprint.
  bool Reprint = false;
};

inline constexpr std::size_t maxIdempotencyKeyChars = 128;

// Binds a request body: the first JSON value of the text must be an object (or null,
// an object without keys). Keys match their field exactly or else without regard to
// letter case, the later of two wins; unknown keys are ignored; null leaves a field as
// it is. A value of the wrong type (a fraction or a number beyond 32 bits for an
// integer, anything but a list of texts for the URL list, anything but true or false for
// reprint) refuses the whole body, and so does an idempotency_key that is not a text of 1 to
// 128 characters.
Result<PrintRequest> bindPrintRequest(std::string_view body);

// What tells two requests apart, the idempotency key and reprint aside: the SHA-256 (hex) of
// the bound request's canonical JSON (keys sorted), or that JSON itself when hashing fails.
std::string requestFingerprint(const PrintRequest& request);

// What a request resolves to.
struct resolvedJob {
  std::string PrinterName;        // the slot's printer; never empty
  std::string Mode;               // "bill" or "label"
  bool Reverse = false;           // the slot's reverse flag
  std::vector<std::string> URLs;  // never empty
  std::string PaperSize;          // the slot's paper size name, possibly empty
  bool Beep = false;              // the beep setting when resolved
  render::Dither Dither = render::Dither::none;  // the slot's dithering mode
};

// "is not configured": a known printer type without a printer on this machine. The
// resolution wraps it; the print endpoint answers such a request as skipped.
extern const Error errPrinterTypeNotConfigured;

// "label" -> "label"; "kitchen", "payment", "complete" -> "bill"; exact matches only.
std::pair<std::string, bool> modeForPrinterType(std::string_view printerType);
// True only for the exact text "migrated".
bool migrationStateMigrated(std::string_view state);
// Width and height in mm of a paper size name for a mode; unknown names give the mode's
// default (bill 80 mm; label 50 x 30 mm). The height of a bill size is 0 (not used);
// any other mode gives 0 x 0.
std::pair<int, int> paperSizeToMM(std::string_view mode, std::string_view paperSize);
// 384 for "K58", 576 for every other name.
int billPrintDots(std::string_view paperSize);

// The most images one request may print: each is downloaded and decoded, so a request of
// thousands would hold the agent's memory and time for nothing a shop prints.
inline constexpr size_t maxImagesPerRequest = 50;

// Resolves a bound request against the configuration. Errors: "no image_urls provided",
// "too many images: N, at most 50", "printer_type is required", "unknown printer_type %q", and
// "printer_type %q is not configured" (wrapping errPrinterTypeNotConfigured).
Result<resolvedJob> resolvePrintJob(const PrintRequest& request, const config::ConfigStore& store);

// Fills the missing paper dimensions of the job's mode from the slot's paper size: a
// bill width of 0; both label dimensions when either is 0.
void applyConfigPaperSize(PrintRequest& request, const resolvedJob& job);

// ---- Image download ------------------------------------------------------------------

inline constexpr std::chrono::seconds downloadAttemptTimeout{30};
inline constexpr int downloadAttempts = 2;
inline constexpr std::chrono::milliseconds downloadRetryDelay{500};
// An image body larger than this is refused while it arrives.
inline constexpr std::int64_t maxImageDownloadBytes = std::int64_t{64} << 20;
inline constexpr const char* downloadUserAgent = "Mozilla/5.0 (compatible; Quelta-Printer/1.0)";
inline constexpr const char* tempImagePattern = "temp-image-*.png";

// A downloaded image in a temporary file of its own. The file is removed by cleanup()
// or, at the latest, when the object goes away.
class TempImage {
 public:
  TempImage() = default;
  explicit TempImage(std::filesystem::path path) : path_(std::move(path)) {}
  TempImage(TempImage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempImage& operator=(TempImage&& other) noexcept;
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage() { cleanup(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the file; later calls do nothing.
  void cleanup();

 private:
  std::filesystem::path path_;
};

// Replaceable parts of the download (tests): the pause before the retry and the folder
// of the temporary files (the system's temporary folder).
struct DownloadHooks {
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<Result<std::filesystem::path>()> tempFolder;
};
extern DownloadHooks downloadHooks;

// The client of one print request: 30 s per attempt, redirects up to 10, no proxy.
std::unique_ptr<net::HttpClient> newDownloadClient();

// One attempt: GET with the agent's User-Agent; only a 200 answer is saved. Errors:
// "build request for %s: %w" (no http or https URL, also after a redirect),
// "download %s: %w" (no response), "download %s: HTTP %d", "temp file: %w",
// "save image: %w" (body not read or written completely, or over the size limit).
// On error no file is left.
Result<TempImage> downloadImageToTempOnce(net::HttpClient& client, const std::string& url);
// Two attempts, 500 ms apart, with the log line "PRINT_DOWNLOAD_RETRY: ..." after the
// first failure, when it may pass another time: a network error (a file that could not
// be stored counts as one) or a 5xx answer; not any other answer (4xx), a URL that
// cannot be asked for, an image over the size limit, nor a redirect refused for leading
// from a public to a private address (net::errPrivateRedirect). The last attempt's
// error is the result.
Result<TempImage> downloadImageToTemp(net::HttpClient& client, const std::string& url);

// ---- Rendering dispatch --------------------------------------------------------------

// Downloads one image and converts it with the generator of the job's mode and the
// request's migration state. The temporary file is removed on every path. The pages sent
// are added to `pages` when given (render::Pages). With a `hold`, the conversion's memory
// is taken from its budget first (errMemoryBusy when it cannot be had in time), and what
// the job keeps of it (the stream and the page) stays held.
Result<std::vector<std::uint8_t>> renderImageToCommands(net::HttpClient& client,
                                                        const std::string& url,
                                                        const resolvedJob& job,
                                                        const PrintRequest& request,
                                                        render::Pages* pages = nullptr,
                                                        MemoryBudget::Hold* hold = nullptr);
// Downloads all label images in order (stopping at the first failure), then converts
// them into one TSPL stream. All temporary files are removed on every path. The memory
// as for renderImageToCommands, for all labels at once.
Result<std::vector<std::uint8_t>> renderLabelBatchToCommands(net::HttpClient& client,
                                                             const std::vector<std::string>& urls,
                                                             const resolvedJob& job,
                                                             const PrintRequest& request,
                                                             render::Pages* pages = nullptr,
                                                             MemoryBudget::Hold* hold = nullptr);

// ---- The endpoint --------------------------------------------------------------------

// What the print endpoint keeps from one request to the next; the app owns one for the
// process (app/routes.cpp), tests their own.
struct RequestMemory {
  RequestMemory() = default;
  RequestMemory(std::int64_t budgetBytes, std::chrono::milliseconds budgetWait) : budget(budgetBytes, budgetWait) {}

  IdempotencyStore keys;
  JobHistory history;
  PreviewStore previews;  // the pictures of the jobs that got as far as the printer
  MemoryBudget budget;    // what the running jobs' images, streams and pages hold together
};

// POST /print. Every answer carries "outcome" (drawer/job_path.h). A request with an
// idempotency_key seen lately whose request printed or may print is answered as that request
// was (waiting for it while it runs) and prints nothing, unless it asks to print again
// ("reprint": true); a key reused with a different request answers 422. Every request ends
// in the history (memory.history).
void handlePrintRequest(RequestMemory& memory, const http::Request& request, http::Response& response);

// How the endpoint reports events: analytics::capture; a seam (app/seams.h).
extern std::function<void(const std::string& event, Json properties)> captureEvent;

}  // namespace quelta::print
