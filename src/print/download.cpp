// Downloads of print images into temporary files.
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/temp_file.h"
#include "print/print.h"

namespace quelta::print {

DownloadHooks downloadHooks{
    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    []() -> Result<std::filesystem::path> {
      std::error_code ec;
      auto folder = std::filesystem::temp_directory_path(ec);
      if (ec) return fail(fsError(ec));
      return folder;
    },
};

TempImage& TempImage::operator=(TempImage&& other) noexcept {
  if (this != &other) {
    cleanup();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempImage::cleanup() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  path_.clear();
}

std::unique_ptr<net::HttpClient> newDownloadClient() {
  net::HttpClientOptions options;
  options.timeout = downloadAttemptTimeout;
  options.maxRedirects = 10;
  options.systemProxy = false;
  return net::newHttpClient(options);
}

namespace {

// Stops a transfer from inside the client's callbacks; the reason is kept aside.
const Error errStopped("download stopped");
// A failure another attempt would meet again: an answer other than 200 below 500, a URL
// that cannot be asked for, an image over the size limit.
const Error errFinal("final failure");

Error statusError(const std::string& url, int status) {
  std::string text = cat("download ", url, ": HTTP ", status);
  if (status >= 500) return Error(std::move(text));
  return Error::wrapAs(std::move(text), errFinal);
}

// Network errors (and failures to store what arrived) and 5xx answers may pass another
// time; the rest would come again.
bool worthAnotherAttempt(const Error& e) {
  return !e.is(errFinal) && !e.is(net::errPrivateRedirect) && !e.is(net::errUnsupportedURL);
}

// What cannot even be asked for: control characters, or a scheme other than http and
// https (file:, ftp:, data: ...). A URL without a scheme is left to the client, which
// refuses it as it sends.
Status checkRequestURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return fail(Error::wrapAs(cat("parse ", quote(url), ": invalid control character in URL"), errFinal));
    }
  }
  std::string scheme = net::urlScheme(url);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return fail(Error::wrapAs(cat("unsupported protocol scheme ", quote(scheme)), errFinal));
  }
  return {};
}

}  // namespace

Result<TempImage> downloadImageToTempOnce(net::HttpClient& client, const std::string& url) {
  if (auto ok = checkRequestURL(url); !ok) return failWrap(cat("build request for ", url), ok.error());

  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("User-Agent", downloadUserAgent);

  int status = 0;
  std::unique_ptr<platform::TempFile> file;
  std::optional<Error> tempError;  // the file could not be created
  std::optional<Error> saveError;  // the body could not be stored
  std::int64_t received = 0;

  auto createFile = [&]() -> Status {
    auto folder = downloadHooks.tempFolder();
    if (!folder) {
      tempError = folder.error();
      return fail(errStopped);
    }
    auto created = platform::createTempFile(*folder, tempImagePattern);
    if (!created) {
      tempError = created.error();
      return fail(errStopped);
    }
    file = std::move(*created);
    return {};
  };

  auto onHeaders = [&](const net::HttpResponse& response) -> Status {
    status = response.status;
    if (status != 200) return fail(errStopped);  // the body is not wanted
    return createFile();
  };
  auto sink = [&](std::span<const std::byte> bytes) -> Status {
    received += static_cast<std::int64_t>(bytes.size());
    if (received > maxImageDownloadBytes) {
      saveError = Error::wrapAs(cat("image larger than ", maxImageDownloadBytes >> 20, " MiB"), errFinal);
      return fail(errStopped);
    }
    if (!file) return {};
    if (auto st = file->write(bytes); !st) {
      saveError = st.error();
      return fail(errStopped);
    }
    return {};
  };

  auto sent = client.send(request, onHeaders, sink);

  // Drops the partly written file of a failed attempt.
  auto discard = [&] {
    if (!file) return;
    auto path = file->path();
    (void)file->close();
    file.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };

  if (tempError) return failWrap("temp file", *tempError);
  if (status != 0 && status != 200) {
    discard();
    return fail(statusError(url, status));
  }
  if (!sent) {
    if (file || saveError) {
      discard();
      return failWrap("save image", saveError ? *saveError : sent.error());
    }
    // A redirect to a scheme other than http or https is refused like such a URL.
    if (sent.error().is(net::errUnsupportedURL) && net::checkFetchableURL(url)) {
      return failWrap(cat("build request for ", url), sent.error());
    }
    return failWrap(cat("download ", url), sent.error());
  }
  if (!file) {
    // The client delivered no headers through the hook: judge the final answer here.
    if (sent->status != 200) return fail(statusError(url, sent->status));
    if (auto st = createFile(); !st) return failWrap("temp file", tempError ? *tempError : st.error());
  }
  auto path = file->path();
  (void)file->close();  // the bytes are written; a failing close changes nothing for the reader
  file.reset();
  return TempImage(std::move(path));
}

Result<TempImage> downloadImageToTemp(net::HttpClient& client, const std::string& url) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= downloadAttempts; ++attempt) {
    auto image = downloadImageToTempOnce(client, url);
    if (image) return image;
    last = image.error();
    if (attempt < downloadAttempts && worthAnotherAttempt(*last)) {
      logf("PRINT_DOWNLOAD_RETRY: attempt ", attempt, "/", downloadAttempts, " failed for ", logText(url), ": ",
           logText(last->text()));
      downloadHooks.pause(downloadRetryDelay);
    } else {
      break;
    }
  }
  return fail(*last);
}

}  // namespace quelta::print
