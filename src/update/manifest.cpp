// The release manifest, the verified download of a program file and the release
// signature check.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "core/log.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "update/update.h"

namespace quelta::update {

namespace {

// Stops a transfer whose status is not 200 before its body is read.
const Error errStatusNotOk("status is not 200");
const Error errManifestTooLarge(cat("manifest larger than ", maxManifestBytes, " bytes"));

// Reads errno at once, so call it before anything else that may change it. Callers set errno to 0
// before the stream operation, because a stream need not set it; 0 then gives "unknown error"
// instead of a stale reason.
std::string errnoText() {
  int e = errno;
  return e ? std::generic_category().message(e) : std::string("unknown error");
}

// Standard base64 (RFC 4648), white space ignored, padding optional.
std::optional<std::vector<std::byte>> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::byte> out;
  // Only the low bits of acc matter: each symbol adds 6 and a byte is taken out once 8 are there,
  // so older bits may fall off the top of the unsigned value harmlessly.
  unsigned acc = 0;
  int bits = 0, pad = 0, symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = value(c);
    if (v < 0) return std::nullopt;
    ++symbols;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // One symbol left over carries 6 bits, too few for a byte. "TWE=" passes: 3 symbols give 18
  // bits, 2 bytes come out and the last 2 bits are zero, as the stray-bits test below requires.
  if (symbols % 4 == 1 || pad > 2) return std::nullopt;
  if (pad && (symbols + pad) % 4 != 0) return std::nullopt;
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits
  return out;
}

// The release key as the 65-byte uncompressed point.
Result<std::vector<std::byte>> decodePublicKey(std::string_view text) {
  // PEM armour: drop the -----BEGIN ...----- and -----END ...----- lines.
  std::string body;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.find("-----") == std::string_view::npos) body.append(line);
    // Steps past the newline; after a last line without one, pos becomes size + 1 and the loop
    // ends. A "\r" kept in the body is skipped by decodeBase64.
    pos = end + 1;
  }
  auto der = decodeBase64(body);
  if (!der) return fail("public key: not base64");
  static const unsigned char spkiHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  if (der->size() == crypto::p256PublicKeySize) return *der;
  // The wrapped form is the 26 header bytes followed by the 65-byte point, 91 in all. Length is
  // tested first so that memcmp never reads past the decoded data.
  if (der->size() == sizeof spkiHeader + crypto::p256PublicKeySize &&
      std::memcmp(der->data(), spkiHeader, sizeof spkiHeader) == 0) {
    return std::vector<std::byte>(der->begin() + sizeof spkiHeader, der->end());
  }
  return fail("public key: not a P-256 public key");
}

// A GET of a release file: once on https, it never continues over http.
net::HttpRequest releaseRequest(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.keepHttps = true;
  return request;
}

// Only adds a log line for this one kind of error; the caller still returns the error itself.
void noteRefusedRedirect(const std::string& url, const Error& e) {
  if (e.is(net::errInsecureRedirect)) logf("OTA_REDIRECT_REFUSED: ", logText(url), ": redirect from https to http");
}

}  // namespace

std::string manifestURL(std::string_view platformName) {
  return cat(environment().releaseBaseURL, "/", platformName, "/version.json");
}

std::string binaryURL(std::string_view platformName, std::string_view fileName) {
  return cat(environment().releaseBaseURL, "/", platformName, "/", fileName);
}

Result<Manifest> decodeManifest(std::string_view body, bool readSignature) {
  if (trimSpace(body).empty()) return fail("empty body");
  auto value = parseFirstJsonValue(body);
  if (!value) return fail("not valid JSON");
  Manifest m;
  // A JSON null gives a manifest with all fields empty, not an error. needsUpdate then answers
  // false, because Version is empty.
  if (value->is_null()) return m;
  if (!value->is_object()) return fail(cat("a JSON ", value->type_name(), " is not a manifest"));
  std::optional<Error> typeError;
  for (const auto& [key, member] : value->items()) {
    std::string* field = nullptr;
    if (equalsFoldAscii(key, "version")) {
      field = &m.Version;
    } else if (equalsFoldAscii(key, "sha256")) {
      field = &m.SHA256;
    } else if (equalsFoldAscii(key, "binary")) {
      field = &m.Binary;
    } else if (readSignature && equalsFoldAscii(key, "signature")) {
      field = &m.Signature;
    }
    if (!field || member.is_null()) continue;
    if (!member.is_string()) {
      // Keeps the first type error and goes on through the other members; the manifest is refused
      // after the loop, so no partly filled one gets out.
      if (!typeError) {
        typeError = Error(cat("member ", quote(key), " is a ", member.type_name(), ", not a string"));
      }
      continue;
    }
    *field = member.get<std::string>();
  }
  if (typeError) return fail(*typeError);
  return m;
}

Result<Manifest> fetchManifest(net::HttpClient& client, const std::string& url) {
  int status = 0;
  std::string body;
  auto sent = client.send(
      releaseRequest(url),
      [&](const net::HttpResponse& r) -> Status {
        status = r.status;
        // Failing in the headers hook ends the transfer before the body. The shared error value is
        // recognised with sameAs below, where the saved status goes into the message.
        if (status != 200) return fail(errStatusNotOk);
        return {};
      },
      [&](std::span<const std::byte> piece) -> Status {
        // Tested before appending, so body never grows past the limit even when the server
        // announces no length. Exactly 1048576 bytes is still accepted.
        if (body.size() + piece.size() > maxManifestBytes) return fail(errManifestTooLarge);
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  if (!sent) {
    noteRefusedRedirect(url, sent.error());
    if (sent.error().sameAs(errStatusNotOk)) return fail(cat("manifest ", url, ": status ", status));
    if (sent.error().sameAs(errManifestTooLarge)) return failWrap("decode manifest", sent.error());
    return fail(sent.error());
  }
  // An empty publicKey means signatures are not in use, so a "signature" member of the wrong type
  // must not make the manifest fail.
  auto m = decodeManifest(body, !environment().publicKey.empty());
  if (!m) return failWrap("decode manifest", m.error());
  return m;
}

Result<Manifest> latestManifest() {
  auto& env = environment();
  net::HttpClientOptions options;
  options.timeout = otaRequestTimeout;
  auto client = env.newClient(options);
  return fetchManifest(*client, manifestURL(env.platformName));
}

// The file is opened only in the headers hook, after a 200, and each piece is written and hashed
// in turn, so nothing is read back to compute the digest. The created flag separates failures that
// must delete the destination from earlier ones that must leave whatever is there alone.
Status downloadAndVerify(net::HttpClient& client, const std::string& url,
                         const std::string& expectedDigest, const std::filesystem::path& destination) {
  const std::string destText = platform::pathToUtf8(destination);
  int status = 0;
  std::ofstream file;
  bool created = false;
  crypto::Sha256 digest;

  auto sent = client.send(
      releaseRequest(url),
      [&](const net::HttpResponse& r) -> Status {
        status = r.status;
        if (status != 200) return fail(errStatusNotOk);
        errno = 0;
        file.open(destination, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) return fail(cat("open ", destText, ": ", errnoText()));
        created = true;
        std::error_code ignored;  // best effort; the swap sets the mode again
        std::filesystem::permissions(
            destination,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec,
            std::filesystem::perm_options::replace, ignored);
        return {};
      },
      [&](std::span<const std::byte> piece) -> Status {
        errno = 0;
        file.write(reinterpret_cast<const char*>(piece.data()),
                   static_cast<std::streamsize>(piece.size()));
        if (!file) return fail(cat("write ", destText, ": ", errnoText()));
        digest.update(piece);
        return {};
      });

  // Closes before removing, since Windows does not normally delete a file that is still open. A
  // failed removal is ignored so that the first error is the one returned.
  auto discard = [&] {
    if (file.is_open()) file.close();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  };
  if (!sent) {
    if (created) discard();
    noteRefusedRedirect(url, sent.error());
    if (sent.error().sameAs(errStatusNotOk)) return fail(cat("download ", url, ": status ", status));
    return fail(sent.error());
  }
  if (!created) {
    // A 200 answer always reaches the headers hook; this only guards the invariant.
    return fail(cat("download ", url, ": no response"));
  }
  errno = 0;
  // Closing writes out what the stream still buffers, so a full disk may show up only here. The
  // reason is read before discard(), whose own calls could overwrite errno.
  file.close();
  if (file.fail()) {
    std::string why = errnoText();
    discard();
    return fail(Error::wrap(cat("close ", destText), Error(why)));
  }
  auto got = digest.finishHex();
  if (!got) {
    discard();
    return fail(got.error());
  }
  // An empty expected digest never matches: it falls through to the mismatch error and the file is
  // deleted, so a manifest without "sha256" cannot install anything.
  if (!expectedDigest.empty() && equalsFoldAscii(*got, expectedDigest)) {
    // On the disk before the swap gives it the program's name: a power cut right after the
    // update must not leave an empty or partial program there.
    if (auto synced = platform::syncToDisk(destination); !synced) {
      discard();
      return fail(synced.error());
    }
    return {};
  }
  discard();
  return fail(cat("sha256 mismatch: want ", expectedDigest, " got ", *got));
}

// The signer must build exactly this text. SHA256 goes in as the manifest spells it, so changing
// its letter case breaks the signature although downloadAndVerify ignores case.
std::string signedText(const Manifest& m) {
  return cat(m.Version, "\n", m.SHA256, "\n", m.Binary);
}

// Checks the key before the manifest's signature, so an unusable built-in key is reported as such
// even when the signature is missing too.
Status verifyManifestSignature(const Manifest& m, std::string_view publicKey) {
  auto key = decodePublicKey(publicKey);
  if (!key) return failWrap("signature", key.error());
  if (trimSpace(m.Signature).empty()) return fail("signature: missing from the manifest");
  auto sig = decodeBase64(m.Signature);
  if (!sig) return fail("signature: not base64");
  std::string text = signedText(m);
  auto st = crypto::verifyP256(
      *key, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()),
      *sig);
  if (!st) return failWrap("signature", st.error());
  return {};
}

Status checkBinaryName(std::string_view name) {
  auto refuse = [&] { return fail(cat("binary name ", quote(name), " leaves the release folder")); };
  if (name.empty() || name.front() == '/') return refuse();
  // The name is put into a URL unescaped by binaryURL: '?' or '#' would end the path early, and
  // '%' could spell dots or slashes that the segment test below does not see.
  if (name.find_first_of("\\%?#") != std::string_view::npos) return refuse();
  size_t pos = 0;
  // The <= lets the loop see the empty segment after a trailing slash: for "bin/" pos reaches 4,
  // equal to the size, and the name is refused. For "bin" pos also becomes 4, past the size of 3,
  // and the loop ends.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(pos, end - pos);
    if (seg == "." || seg == ".." || seg.empty()) return refuse();
    pos = end + 1;
  }
  for (char c : name) {
    // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from counting as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse();
  }
  return {};
}

}  // namespace quelta::update
