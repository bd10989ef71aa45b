// Image downloads against a loopback server: the retry, the error texts of each failure,
// the refused schemes and sizes, and that no temporary file outlives its use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "base/text.h"
#include "log_capture.h"
#include "print_fakes.h"
#include "loopback_server.h"
#include "print/print.h"

namespace quelta::print {
namespace {

using namespace std::chrono_literals;
using namespace quelta::testing;

// Runs downloadImageToTemp and its single-attempt sibling downloadImageToTempOnce over real
// loopback connections, with two hooks replaced by the fixture. The pause hook records the wait
// and returns at once, so a retry costs no time; the folder hook sends temporary files to a
// directory the test owns. A typical test starts a server, downloads, then compares the result
// with the server's request count, the captured retry lines and the recorded pauses. TearDown runs
// after the locals of the test body are gone, so a file held by a successful result has been
// removed by then.
class Download : public ::testing::Test {
 protected:
  // The directory still exists here, because the fixture's members are destroyed after TearDown. A
  // failed attempt and a finished download must both leave it empty.
  void TearDown() override {
    EXPECT_TRUE(dir.files().empty()) << "a temporary file was left: " << formatList(dir.files());
  }

  std::vector<std::string> retryLines() const { return log.withPrefix("PRINT_DOWNLOAD_RETRY:"); }

  // Declared before folder, whose initializer reads it, and destroyed after the other members.
  TempDir dir;
  // The folder hook reads this at the moment of a download, so a test can point it elsewhere
  // before starting one.
  std::filesystem::path folder = dir.path();
  std::vector<std::chrono::milliseconds> pauses;
  LogCapture log;
  std::unique_ptr<net::HttpClient> client = newDownloadClient();

 private:
  // Last of the members, so it is undone first: the hooks hold `this` and use pauses and folder,
  // which must exist for as long as the hooks can be called.
  seams::Override<DownloadHooks> hooks_{
      seams::downloadHooks,
      DownloadHooks{[this](std::chrono::milliseconds d) { pauses.push_back(d); },
                    [this]() -> Result<std::filesystem::path> { return folder; }}};
};

// A 404 is taken as the final answer. The request count proves that no second attempt was made,
// and the two checks after it that none was announced or waited for.
TEST_F(Download, NotFoundIsAskedOnceAndNotRetried) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(404, "404 page not found\n"); });
  const std::string url = server.url("/receipt.png");
  auto r = downloadImageToTemp(*client, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download " + url + ": HTTP 404");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(retryLines().empty());
  EXPECT_TRUE(pauses.empty());
}

// Two attempts are the limit. The first 503 gives one retry line and one wait of 500 ms; the
// second becomes the result, with no line of its own.
TEST_F(Download, ServerErrorTwiceRetriesOnceThenFails) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(503, "busy\n"); });
  const std::string url = server.url("/receipt.png");
  auto r = downloadImageToTemp(*client, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download " + url + ": HTTP 503");
  EXPECT_EQ(server.requests(), 2);
  // The URL stands here twice because the line names it and then adds the error, which begins with
  // it too.
  EXPECT_EQ(retryLines(), (std::vector<std::string>{"PRINT_DOWNLOAD_RETRY: attempt 1/2 failed for " + url +
                                                    ": download " + url + ": HTTP 503"}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST_F(Download, TheRetryLineQuotesTheURL) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(500, "down"); });
  // A URL that names a line of its own after an encoded line end stays on one line.
  const std::string url = server.url("/a.png?x=%0D%0A2025/01/01%2000:00:00%20FORGED\u00a0line");
  auto r = downloadImageToTemp(*client, url);
  ASSERT_FALSE(r);
  auto lines = retryLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find("FORGED\\u00a0line\""), std::string::npos) << lines[0];
}

TEST_F(Download, ARedirectFromAPublicToAPrivateAddressIsRefusedOnce) {
  // Must exist before the outer server, whose handler refers to it to build the Location header.
  LoopbackServer inside([](const ServerRequest&, Connection& c) { c.respond(200, "secret"); });
  LoopbackServer outside([&](const ServerRequest&, Connection& c) {
    c.respond(302, "", {{"Location", inside.url("/admin.png")}});
  }, "127.0.0.2");
  net::HttpClientOptions options;
  options.isPrivate = [](std::string_view ip) { return ip != "127.0.0.2" && net::isPrivateAddress(ip); };
  auto publicFirst = net::newHttpClient(options);
  const std::string url = outside.url("/moved.png");
  auto r = downloadImageToTemp(*publicFirst, url);
  ASSERT_FALSE(r);
  // Checked by kind as well as by text: the kind must still be found beneath the "download" and
  // "Get" prefixes wrapped around it.
  EXPECT_TRUE(r.error().is(net::errPrivateRedirect)) << r.error().text();
  EXPECT_EQ(r.error().text(), "download " + url + ": Get " + quote(url) + ": redirect to a private address");
  EXPECT_EQ(outside.requests(), 1);
#ifndef _WIN32
  EXPECT_EQ(inside.requests(), 0);  // WinHTTP judges the hop once its request is sent
#endif
  EXPECT_TRUE(retryLines().empty());
}

TEST_F(Download, FailureThenSuccessGivesTheFile) {
  // Atomic because the download blocks this thread, so the handler has to run on another one.
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ServerRequest&, Connection& c) {
    if (calls++ == 0) {
      c.respond(500, "busy");
    } else {
      // The length is given because the body contains a zero byte: built from the literal alone,
      // the string would end after 8 of its 13 bytes.
      c.respond(200, std::string("\x89PNG\r\n\x1a\n\0body", 13));
    }
  });
  const std::string url = server.url("/a.png");
  auto r = downloadImageToTemp(*client, url);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(retryLines().size(), 1u);
  EXPECT_EQ(r->path().parent_path(), folder);
  EXPECT_TRUE(std::regex_match(r->path().filename().string(), std::regex("temp-image-[0-9]+\\.png")))
      << r->path();
  EXPECT_EQ(quelta::testing::readFile(r->path()), std::string("\x89PNG\r\n\x1a\n\0body", 13));
  // Copied first, so that the check below does not depend on what path() returns after cleanup().
  auto path = r->path();
  r->cleanup();
  EXPECT_FALSE(std::filesystem::exists(path));
  r->cleanup();  // a second call does nothing
}

TEST_F(Download, SendsGetWithTheAgentsUserAgentOnly) {
  std::vector<ServerRequest> seen;
  std::mutex mu;
  LoopbackServer server([&](const ServerRequest& req, Connection& c) {
    {
      // The request is stored before the answer goes out, so it is in the list by the time the
      // download returns. The lock is released before the network write.
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    c.respond(200, "x");
  });
  auto r = downloadImageToTempOnce(*client, server.url("/ua.png?v=1"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query must travel with the path.
  EXPECT_EQ(seen[0].target, "/ua.png?v=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0 (compatible; Quelta-Printer/1.0)");
  EXPECT_TRUE(retryLines().empty());
}

// A 200 without a body is a success with a zero-length file, not a broken transfer, so no second
// attempt follows.
TEST_F(Download, EmptyOkBodyGivesAnEmptyFile) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(200, ""); });
  auto r = downloadImageToTemp(*client, server.url("/empty.png"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::filesystem::file_size(r->path()), 0u);
  EXPECT_TRUE(retryLines().empty());
}

TEST_F(Download, EveryStatusButOkFailsAndOnly5xxIsAskedAgain) {
  struct Case {
    int status, requests;
  };
  // Success means exactly 200: even 201, 204 and 206 fail, since they do not promise the whole
  // image. The second number is the requests expected, 2 for the server errors and 1 for the rest,
  // 429 included.
  for (auto [status, requests] : {Case{204, 1}, Case{206, 1}, Case{201, 1}, Case{500, 2}, Case{502, 2},
                                  Case{403, 1}, Case{410, 1}, Case{429, 1}}) {
    LoopbackServer server([&](const ServerRequest&, Connection& c) {
      // HTTP allows no body with a 204, so that case sends none.
      c.respond(status, status == 204 ? "" : "partial or refused");
    });
    const std::string url = server.url("/s.png");
    auto r = downloadImageToTemp(*client, url);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text(), cat("download ", url, ": HTTP ", status));
    EXPECT_EQ(server.requests(), requests) << status;
  }
}

TEST_F(Download, EmptyURLFailsInTheClientWithoutARetry) {
  auto r = downloadImageToTemp(*client, "");
  ASSERT_FALSE(r);
  // The gap before the colon is the empty URL. The "download" prefix shows that it got past the
  // scheme check, whose errors begin with "build request for".
  EXPECT_TRUE(r.error().text().starts_with("download : ")) << r.error().text();
  EXPECT_TRUE(retryLines().empty());
}

TEST_F(Download, OtherSchemesAreNeverFetched) {
  struct Case {
    std::string url, scheme;
  };
  // The error repeats the URL as it was given but names the scheme in lower case, as the FTP case
  // shows.
  for (const auto& c : {Case{"file:///etc/passwd", "file"}, Case{"FTP://127.0.0.1/receipt.png", "ftp"},
                        Case{"data:image/png;base64,iVBORw0KGgo=", "data"}, Case{"gopher://127.0.0.1:70/", "gopher"}}) {
    auto r = downloadImageToTemp(*client, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), "build request for " + c.url + ": unsupported protocol scheme \"" + c.scheme + "\"");
  }
  // Sent as it stands, the raw line end would close the request line and begin a header of its
  // own. The "build request" prefix checked below shows that the URL was turned down before
  // anything was sent.
  auto ctl = downloadImageToTemp(*client, "http://127.0.0.1/a\r\nX-Injected: 1");
  ASSERT_FALSE(ctl);
  EXPECT_TRUE(retryLines().empty());
  EXPECT_TRUE(ctl.error().text().starts_with("build request for http://127.0.0.1/a\r\n")) << ctl.error().text();
}

TEST_F(Download, RedirectToAFileURLIsRefused) {
  LoopbackServer server([](const ServerRequest&, Connection& c) {
    c.respond(302, "", {{"Location", "file:///etc/passwd"}});
  });
  const std::string url = server.url("/moved.png");
  auto r = downloadImageToTemp(*client, url);
  ASSERT_FALSE(r);
  // The error names the URL first asked for, not the target of the redirect, and has the same
  // prefix as a scheme refused at the start.
  EXPECT_TRUE(r.error().text().starts_with("build request for " + url + ": ")) << r.error().text();
  EXPECT_TRUE(r.error().is(net::errUnsupportedURL));
  EXPECT_EQ(server.requests(), 1);  // a refused redirect is not asked for again
}

TEST_F(Download, RedirectToHttpIsFollowed) {
  LoopbackServer server([&](const ServerRequest& req, Connection& c) {
    if (req.target == "/old.png") {
      // The Location is relative, so the client has to resolve it against the address it just
      // asked.
      c.respond(301, "", {{"Location", "/new.png"}});
    } else {
      c.respond(200, "new");
    }
  });
  auto r = downloadImageToTemp(*client, server.url("/old.png"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(quelta::testing::readFile(r->path()), "new");
}

// Streams `size` bytes of body in 1 MiB pieces.
void streamBody(Connection& c, std::int64_t size, bool withLength) {
  // With "Connection: close" the end of the connection marks the end of the body when no
  // Content-Length is sent.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
  if (withLength) head += cat("Content-Length: ", size, "\r\n");
  if (!c.write(head + "\r\n")) return;
  const std::string piece(1 << 20, 'x');
  for (std::int64_t sent = 0; sent < size;) {
    // The last piece may be short: one byte over 64 MiB goes out as 64 full pieces and one of a
    // single byte.
    auto n = std::min<std::int64_t>(size - sent, static_cast<std::int64_t>(piece.size()));
    // A failed write means that the client has hung up, which is to be expected once it has seen
    // too much.
    if (!c.write(std::string_view(piece).substr(0, static_cast<size_t>(n)))) return;
    sent += n;
  }
}

TEST_F(Download, AnImageOverTheSizeLimitIsRefusedAsItArrives) {
  // The limit must hold with the size announced and without it, where the client can only count
  // what arrives.
  for (bool withLength : {true, false}) {
    LoopbackServer server([&](const ServerRequest&, Connection& c) {
      streamBody(c, maxImageDownloadBytes + 1, withLength);
    });
    auto r = downloadImageToTemp(*client, server.url("/huge.png"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "save image: image larger than 64 MiB");
    // Checked in each round, while the failed result is still alive: the partial file must be gone
    // without waiting for a destructor.
    EXPECT_TRUE(dir.files().empty());
  }
}

// Together with the test above this fixes the boundary: the limit itself is accepted, one byte
// more is not.
TEST_F(Download, AnImageOfExactlyTheLimitIsKept) {
  LoopbackServer server([&](const ServerRequest&, Connection& c) { streamBody(c, maxImageDownloadBytes, true); });
  auto r = downloadImageToTempOnce(*client, server.url("/big.png"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(r->path())), maxImageDownloadBytes);
}

TEST_F(Download, ABodyCutShortRemovesTheFile) {
  LoopbackServer server([](const ServerRequest&, Connection& c) {
    // Announces 1000 bytes and sends 10, so the transfer breaks inside the body. That counts as
    // worth a second attempt, hence two requests.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
  });
  auto r = downloadImageToTemp(*client, server.url("/cut.png"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("save image: ")) << r.error().text();
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(Download, ATemporaryFileThatCannotBeCreatedFailsTheAttempt) {
  // The parent directory does not exist, so creating the file fails. The server is still asked
  // twice: the request goes out before the file is made, and this failure is retried too.
  folder = dir.path() / "missing";
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(200, "png"); });
  auto r = downloadImageToTemp(*client, server.url("/a.png"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("temp file: ")) << r.error().text();
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(Download, NoServerListening) {
  std::string url;
  {
    // The server lives just long enough to give out an address; after the block nothing listens on
    // its port.
    LoopbackServer gone([](const ServerRequest&, Connection& c) { c.respond(200, ""); });
    url = gone.url("/a.png");
  }
  auto r = downloadImageToTempOnce(*client, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("download " + url + ": ")) << r.error().text();
  EXPECT_TRUE(retryLines().empty()) << "a single attempt logs nothing";
}

TEST(TempImage, MovingHandsOverTheFile) {
  TempDir dir;
  const auto p1 = dir.path() / "one.png";
  const auto p2 = dir.path() / "two.png";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before it is handed over.
  std::ofstream(p1) << "1";
  std::ofstream(p2) << "2";
  {
    TempImage a(p1);
    TempImage b(std::move(a));
    // An emptied source has nothing left to delete, so its destructor cannot take the file from
    // the new owner.
    EXPECT_TRUE(a.path().empty());
    EXPECT_TRUE(std::filesystem::exists(p1)) << "moving does not remove";
    TempImage c(p2);
    c = std::move(b);  // c's own file goes
    EXPECT_FALSE(std::filesystem::exists(p2));
    // At the end of the block a and b are empty and c owns one.png, so that file is deleted once.
    EXPECT_EQ(c.path(), p1);
  }
  EXPECT_FALSE(std::filesystem::exists(p1)) << "removed when the owner goes";
}

}  // namespace
}  // namespace quelta::print
