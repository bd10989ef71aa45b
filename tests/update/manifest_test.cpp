// The release manifest, the verified download and release signatures.
#include "platform/platform.h"
#include "update_fixture.h"

namespace quelta::update::test {
namespace {

using namespace std::chrono_literals;

// The bodies are decoded with the second argument true, so the signature member is read too.
// Member names match in any letter case, a null member leaves its field empty, and a known member
// of another type is an error.
TEST(ManifestDecoding, Cases) {
  struct Case {
    std::string body;
    std::optional<Manifest> want;  // nothing: an error
  };
  // The repeated member shows that the last one wins: "version":"1" followed by "Version":"2"
  // gives 2, since both spellings fill the same field. Decoding stops after the first JSON value,
  // so a second object or trailing text does no harm, while an empty body or an unclosed object is
  // an error.
  std::vector<Case> cases = {
      {R"({"version":"2.2.7","sha256":"AB12","binary":"QueltaPrinter.exe"})",
       Manifest{"2.2.7", "AB12", "QueltaPrinter.exe", ""}},
      {R"({"Version":"1","SHA256":"a","BINARY":"b","notes":5,"extra":{"x":[1]}})",
       Manifest{"1", "a", "b", ""}},
      {R"({"version":"1","signature":"c2ln"})", Manifest{"1", "", "", "c2ln"}},
      {R"({"version":null,"sha256":"x"})", Manifest{"", "x", "", ""}},
      {R"({})", Manifest{}},
      {R"(null)", Manifest{}},
      {R"({"version":"1","Version":"2"})", Manifest{"2", "", "", ""}},
      {"{\"version\":\"1\"}\n{\"version\":\"2\"}", Manifest{"1", "", "", ""}},
      {"  {\"version\":\"1\"} trailing text", Manifest{"1", "", "", ""}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"version":"1")", std::nullopt},
      {R"({"version":2.3})", std::nullopt},
      {R"({"sha256":{"a":1}})", std::nullopt},
      {R"({"binary":true,"version":"1"})", std::nullopt},
      {R"(["version","1"])", std::nullopt},
      {R"("version")", std::nullopt},
  };
  for (const auto& k : cases) {
    auto m = decodeManifest(k.body, true);
    if (k.want) {
      // ASSERT leaves the test on failure, so the next line does not read a value out of an error.
      ASSERT_TRUE(m) << k.body << ": " << m.error().text();
      EXPECT_EQ(*m, *k.want) << k.body;
    } else {
      EXPECT_FALSE(m) << k.body;
    }
  }
}

// The second argument says whether the build has a release key. Without one the signature may be
// of any JSON type and is skipped, so its type cannot stop an unsigned build from reading the
// other members.
TEST(ManifestDecoding, WithoutAReleaseKeyTheSignatureIsAnUnknownMember) {
  for (std::string signature : {R"("c2ln")", "5", "2.5", "true", "null", R"({"r":"x","s":[1]})", "[\"a\"]"}) {
    // The signature is pasted in as raw JSON, which is why the string case carries its own quotes.
    const std::string body = R"({"version":"2.2.7","Signature":)" + signature + R"(,"sha256":"ab","binary":"q.exe"})";
    auto unsignedBuild = decodeManifest(body, false);
    ASSERT_TRUE(unsignedBuild) << body << ": " << unsignedBuild.error().text();
    EXPECT_EQ(*unsignedBuild, (Manifest{"2.2.7", "ab", "q.exe", ""})) << body;
    // A build with a key reads it, and only a string (or null) is a signature.
    auto signedBuild = decodeManifest(body, true);
    // Of the values above, "c2ln" and null must decode; 5 or ["a"] begins with another character
    // and must fail.
    EXPECT_EQ(bool(signedBuild), signature.front() == '"' || signature == "null") << body;
  }
}

// A binary name becomes part of a URL below the release folder. Subfolders are allowed, and two
// dots are refused only as a whole path segment: x..y passes, a/.. does not.
TEST(ManifestDecoding, BinaryNamesStayInsideTheReleaseFolder) {
  for (std::string ok : {"QueltaPrinter.exe", "v2.2.7/QueltaPrinter.exe", "a/b/c.exe", "x..y"}) {
    EXPECT_TRUE(checkBinaryName(ok)) << ok;
  }
  // Besides plain ways upwards, the list has a backslash, which Windows takes as a separator, a
  // percent escape that stands for dots in a URL, and ? and #, which would end the URL's path.
  for (std::string bad : {"", "/etc/x", "../x", "a/../../x", "./x", "a//b", "a\\b", "%2e%2e/x",
                          "x?y", "x#y", "a/.."}) {
    auto st = checkBinaryName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), cat("binary name ", quote(bad), " leaves the release folder"));
  }
}

using ManifestFetch = UpdateTest;

// A URL is the base, the platform and the file, joined by slashes. The platform is the argument
// given here, and a subfolder in the binary name is kept as it stands.
TEST_F(ManifestFetch, UrlsComeFromTheReleaseFolder) {
  environment().releaseBaseURL = "https://releases.example/printer";
  EXPECT_EQ(manifestURL("windows"), "https://releases.example/printer/windows/version.json");
  EXPECT_EQ(binaryURL("windows", "v2/QueltaPrinter.exe"),
            "https://releases.example/printer/windows/v2/QueltaPrinter.exe");
}

// Each later put replaces the answer under the same path, so the steps depend on their order. The
// error text tells a bad status from a body that cannot be decoded.
TEST_F(ManifestFetch, AnswersAndFailures) {
  auto client = net::newHttpClient({});
  release.put("/linux/version.json", R"({"Version":"2.2.7","SHA256":"ab","binary":"q.exe","x":1})");
  auto good = fetchManifest(*client, manifestURL("linux"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, (Manifest{"2.2.7", "ab", "q.exe", ""}));

  // Nothing was published for darwin, so the server answers 404, and the error names the full URL
  // and the status.
  auto missing = fetchManifest(*client, manifestURL("darwin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), cat("manifest ", release.base(), "/darwin/version.json: status 404"));

  // A maintenance page can arrive as a successful answer, so it is the decoding that has to reject
  // it.
  release.put("/linux/version.json", "<html>maintenance</html>");
  auto html = fetchManifest(*client, manifestURL("linux"));
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().text().starts_with("decode manifest: ")) << html.error().text();

  release.put("/linux/version.json", R"({"version":227})");
  auto number = fetchManifest(*client, manifestURL("linux"));
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().text().starts_with("decode manifest: ")) << number.error().text();

  // One byte above the limit, and nothing but blanks. JSON allows blanks before a value, but none
  // follows, so this too must come back as a decode error.
  release.put("/linux/version.json", std::string(maxManifestBytes + 1, ' '));
  auto huge = fetchManifest(*client, manifestURL("linux"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text().starts_with("decode manifest: ")) << huge.error().text();
}

TEST_F(ManifestFetch, AnUnsignedBuildIgnoresASignatureOfAnyType) {
  // The test depends on the fixture having no key: with one, the object below would be read as a
  // signature and refused.
  ASSERT_TRUE(environment().publicKey.empty());
  auto client = net::newHttpClient({});
  release.put("/linux/version.json", R"({"version":"2.2.7","sha256":"ab","binary":"q.exe","signature":{"r":1}})");
  auto m = fetchManifest(*client, manifestURL("linux"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (Manifest{"2.2.7", "ab", "q.exe", ""}));
}

// A client whose redirect chain went from https to http: it refuses as the platform
// clients do, and keeps the requests it was given.
class DowngradingClient final : public net::HttpClient {
 public:
  // The request is recorded before the refusal, so a test can inspect refused requests as well. A
  // request without keepHttps gets an empty 200 answer, so a caller that forgets the flag fails
  // the test's check for errInsecureRedirect.
  Result<net::HttpResponse> send(const net::HttpRequest& request, const net::HeadersHook&,
                                 const net::BodySink&) override {
    requests.push_back(request);
    // Wrapping adds the request's label but keeps the cause, which the test finds again with is().
    if (request.keepHttps) return std::unexpected(Error::wrap(net::requestLabel(request), net::errInsecureRedirect));
    return net::HttpResponse{200, {}};
  }
  std::vector<net::HttpRequest> requests;
};

TEST_F(ManifestFetch, ReleaseRequestsRefuseARedirectFromHttpsToHttp) {
  DowngradingClient client;
  const std::string manifest = "https://releases.example/printer/linux/version.json";
  auto m = fetchManifest(client, manifest);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(net::errInsecureRedirect)) << m.error().text();
  // The digest plays no part here, because the client refuses before it hands over any body.
  auto st = downloadAndVerify(client, "https://releases.example/printer/linux/q", sha256Of("x"), dir / "q.new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(net::errInsecureRedirect)) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / "q.new"));
  // Two requests for two calls: a refused redirect is not tried again. Each refusal also writes
  // one log line with the URL that was asked for.
  ASSERT_EQ(client.requests.size(), 2u);
  for (const auto& r : client.requests) EXPECT_TRUE(r.keepHttps) << r.url;
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "OTA_REDIRECT_REFUSED: https://releases.example/printer/linux/version.json: "
                            "redirect from https to http",
                            "OTA_REDIRECT_REFUSED: https://releases.example/printer/linux/q: "
                            "redirect from https to http"}));
}

TEST_F(ManifestFetch, TransportFailureIsTheClientsOwnError) {
  unsigned short port;
  {
    // The server lives only for this block. Its port number is then used with nobody expected to
    // listen there, so the connection fails.
    quelta::testing::LoopbackServer gone([](const auto&, auto&) {});
    port = gone.port();
  }
  environment().releaseBaseURL = cat("http://127.0.0.1:", port, "/rel");
  // latestManifest builds the URL from the environment. The client's error comes back without a
  // "manifest" or "decode manifest" prefix, and only its start is compared because the reason
  // after it depends on the transport.
  auto m = latestManifest();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with(cat("Get \"http://127.0.0.1:", port, "/rel/linux/version.json\": ")))
      << m.error().text();
}

using Download = UpdateTest;

TEST_F(Download, VerifiedFileStaysWithAnyDigestCase) {
  const std::string content = "program bytes\n";
  release.put("/linux/p.exe", content);
  auto dest = dir / "QueltaPrinter.exe.new";
  auto client = net::newHttpClient({});
  std::string upper = sha256Of(content);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second round writes to the same destination, so it also shows that a file from an earlier
  // download is replaced.
  for (const auto& digest : {sha256Of(content), upper}) {
    auto st = downloadAndVerify(*client, binaryURL("linux", "p.exe"), digest, dest);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(readFile(dest), content);
  }
#ifndef _WIN32
  // The downloaded file is a program, so on POSIX systems its owner must be able to execute it.
  EXPECT_NE(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

TEST_F(Download, StreamsALargeFile) {
  std::string content;
  // Numbered lines make each block different, so a lost, repeated or swapped piece of the stream
  // changes the digest.
  for (int i = 0; content.size() < 5'000'000; ++i) content += cat("block ", i, "\n");
  release.put("/linux/big.exe", content);
  auto dest = dir / "big.new";
  auto client = net::newHttpClient({});
  auto st = downloadAndVerify(*client, binaryURL("linux", "big.exe"), sha256Of(content), dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(fs::file_size(dest), content.size());
  // The file is read back and hashed again, so the result does not rest on the digest worked out
  // during the download.
  EXPECT_EQ(sha256Of(readFile(dest)), sha256Of(content));
}

TEST_F(Download, FailuresLeaveNoFile) {
  const std::string content = "program bytes, the whole of them\n";
  const std::string digest = sha256Of(content);
  release.put("/linux/p.exe", content);
  release.put("/linux/cut.exe", content);
  // The answer breaks off after 10 of the 33 bytes.
  release.cutAfter("/linux/cut.exe", 10);
  auto dest = dir / "QueltaPrinter.exe.new";
  auto client = net::newHttpClient({});

  struct Case {
    std::string name, file, digest, wantText;  // empty wantText: any error
  };
  // An empty digest does not switch the check off. It is compared like another value and fails,
  // which leaves two blanks after "want" in the message.
  std::vector<Case> cases = {
      {"wrong digest", "p.exe", std::string(64, 'a'),
       cat("sha256 mismatch: want ", std::string(64, 'a'), " got ", digest)},
      {"empty digest", "p.exe", "", cat("sha256 mismatch: want  got ", digest)},
      {"cut mid-file", "cut.exe", digest, ""},
  };
  for (const auto& k : cases) {
    // A file is put there before each case, so its absence afterwards shows that it was removed,
    // not merely that nothing was written.
    writeFile(dest, "stale");
    auto st = downloadAndVerify(*client, binaryURL("linux", k.file), k.digest, dest);
    ASSERT_FALSE(st) << k.name;
    if (!k.wantText.empty()) {
      EXPECT_EQ(st.error().text(), k.wantText) << k.name;
    }
    EXPECT_FALSE(fs::exists(dest)) << k.name;
  }
}

TEST_F(Download, StatusOtherThan200WritesNothing) {
  release.failWith("/linux/p.exe", 500);
  auto dest = dir / "QueltaPrinter.exe.new";
  auto client = net::newHttpClient({});
  // The status is judged before the digest, so the error speaks of status 500 and not of a
  // mismatch with "00".
  auto st = downloadAndVerify(*client, binaryURL("linux", "p.exe"), "00", dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), cat("download ", release.base(), "/linux/p.exe: status 500"));
  EXPECT_FALSE(fs::exists(dest));
  // A file already there before the request stays as it was.
  writeFile(dest, "earlier");
  ASSERT_FALSE(downloadAndVerify(*client, binaryURL("linux", "p.exe"), "00", dest));
  EXPECT_EQ(readFile(dest), "earlier");
}

TEST_F(Download, TimeLimitInsideTheBodyLeavesNoFile) {
  const std::string content = "slow program bytes\n";
  release.put("/linux/slow.exe", content);
  // The held answer outlasts the client's limit of 300 ms, so the download ends by timeout.
  release.hold("/linux/slow.exe");
  auto dest = dir / "slow.new";
  net::HttpClientOptions options;
  options.timeout = 300ms;
  auto client = net::newHttpClient(options);
  auto st = downloadAndVerify(*client, binaryURL("linux", "slow.exe"), sha256Of(content), dest);
  // The held answer is let go before the first ASSERT, which would leave the test on failure and
  // skip this call.
  release.release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(net::errTimeout)) << st.error().text();
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, DestinationThatCannotBeCreated) {
  release.put("/linux/p.exe", "x");
  // The parent folder does not exist and is not created. Content and digest are right, so the
  // destination is the one thing that can fail.
  auto dest = dir / "no-such-folder" / "p.new";
  auto client = net::newHttpClient({});
  auto st = downloadAndVerify(*client, binaryURL("linux", "p.exe"), sha256Of("x"), dest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("open ")) << st.error().text();
  EXPECT_FALSE(fs::exists(dest));
}

// A release signed with a test key (openssl ecparam -name prime256v1 -genkey; the text
// version, sha256 and binary joined by line ends, signed with openssl dgst -sha256 -sign).
const char* const testKeyPoint =
    "BOLlCTk8jPL5nW3M+TFmbFLJ+GYrSNMZ/88nWcVqGZlP5laB7O9amZ6ZTIzu+JRwqGF9nYWR8zw8GO2ed1QtLtA=";
// The same key as testKeyPoint in PEM form; a signature has to verify with either.
const char* const testKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE4uUJOTyM8vmdbcz5MWZsUsn4ZitI\n"
    "0xn/zydZxWoZmU/mVoHs71qZnplMjO74lHCoYX2dhZHzPDwY7Z53VC0u0A==\n"
    "-----END PUBLIC KEY-----\n";
// The digest in signedRelease is that of these bytes. Changing them means a new digest and a new
// signature as well.
const char* const signedContent = "new agent build 2.2.7\n";
const Manifest signedRelease{
    "2.2.7", "a35825f796dfaa1a4e32064b4f3a2638570caaf199e0724700c673a7909a651d",
    "QueltaPrinter-next.exe",
    "6ChnIESLtR8eq6euC50w93gQTeah6Z1ouqAc2nLVAx58/AMAm/2t0Q8N24tmTow4d/X1ce//nyE5lHQ07hWz9g=="};

TEST(ReleaseSignature, GoodMissingAndWrong) {
  // The signed text has no line end after the binary name, and the signature itself is not part of
  // it. A different join would make existing signatures fail.
  EXPECT_EQ(signedText(signedRelease),
            "2.2.7\na35825f796dfaa1a4e32064b4f3a2638570caaf199e0724700c673a7909a651d\n"
            "QueltaPrinter-next.exe");
  EXPECT_TRUE(verifyManifestSignature(signedRelease, testKeyPoint));
  EXPECT_TRUE(verifyManifestSignature(signedRelease, testKeyPem));

  // Each case starts from a copy of the good release and changes one field, so a failure can be
  // traced to that field.
  auto with = [](auto change) {
    Manifest m = signedRelease;
    change(m);
    return m;
  };
  struct Case {
    std::string name;
    Manifest m;
    std::string wantText;
  };
  std::vector<Case> cases = {
      {"missing", with([](Manifest& m) { m.Signature = ""; }), "signature: missing from the manifest"},
      {"not base64", with([](Manifest& m) { m.Signature = "###"; }), "signature: not base64"},
      {"other version", with([](Manifest& m) { m.Version = "2.2.8"; }), "signature: verification failed"},
      {"other digest", with([](Manifest& m) { m.SHA256[0] = 'b'; }), "signature: verification failed"},
      {"other binary", with([](Manifest& m) { m.Binary = "Other.exe"; }), "signature: verification failed"},
      {"digest in upper case", with([](Manifest& m) {
         // The download accepts a digest in either case, but the signature covers the exact
         // characters, so the same digest in upper case no longer verifies.
         for (auto& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "signature: verification failed"},
      {"short", with([](Manifest& m) { m.Signature = "AAAA"; }), ""},
  };
  for (const auto& k : cases) {
    auto st = verifyManifestSignature(k.m, testKeyPoint);
    ASSERT_FALSE(st) << k.name;
    // The case without a text is the short signature, for which only the common prefix is checked.
    if (!k.wantText.empty()) {
      EXPECT_EQ(st.error().text(), k.wantText) << k.name;
    }
    EXPECT_TRUE(st.error().text().starts_with("signature: ")) << k.name;
  }
  // With a good release and a bad key the error must blame the key, not the release.
  auto badKey = verifyManifestSignature(signedRelease, "AAAA");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().text(), "signature: public key: not a P-256 public key");
}

using SignedApply = UpdateTest;

TEST_F(SignedApply, ABuiltInKeyRequiresAGoodSignatureBeforeAnyDownload) {
  environment().publicKey = testKeyPoint;
  release.put("/linux/QueltaPrinter-next.exe", signedContent);

  Manifest unsigned_ = signedRelease;
  unsigned_.Signature = "";
  // The prefix is "download/verify" although the signature is checked before any request goes out.
  auto r = applyUpdate(unsigned_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download/verify: signature: missing from the manifest");

  Manifest forged = signedRelease;
  // The binary name is part of the signed text, so pointing a signed manifest at another file
  // breaks the signature.
  forged.Binary = "Other.exe";
  r = applyUpdate(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download/verify: signature: verification failed");
  EXPECT_EQ(release.total(), 0) << "nothing is downloaded for a release that fails its signature";
  EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});

  // The refused attempts leave nothing behind that would block a good release: the same
  // environment now installs it and marks a restart as pending.
  r = applyUpdate(signedRelease);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(exe), signedContent);
  EXPECT_TRUE(restartPending);
}

TEST_F(SignedApply, WithoutAKeyTheSignatureIsNotRequired) {
  Manifest m = signedRelease;
  m.Signature = "";
  release.put("/linux/QueltaPrinter-next.exe", signedContent);
  auto r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  // The result tells whether a restart was set going. On linux there is no service manager to do
  // it, so it is false even though the program was replaced.
  EXPECT_FALSE(*r);
  EXPECT_EQ(readFile(exe), signedContent);
}

}  // namespace
}  // namespace quelta::update::test
