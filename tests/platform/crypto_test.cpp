// The crypto adapter against known answers: SHA-256 test vectors (also fed in pieces),
// random bytes, and P-256 signatures made with OpenSSL's command line tool.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto.h"

namespace quelta::crypto {
namespace {

// Reads two digits per byte, in either case, so "04e2" gives 0x04 and 0xe2. A single digit left at
// the end is dropped.
std::vector<std::byte> fromHex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A view without a copy: the text must outlive the span.
std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input, hex;
  };
  std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& k : cases) {
    auto d = sha256Hex(k.input);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, k.hex) << k.input;
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  // One million 'a', fed in uneven pieces.
  std::string block(7919, 'a');
  // Pieces grow as 1, 4, 13, 40 and so on up to 3280, then are cut to the block's 7919 bytes, so
  // they end at uneven places within the hash's 64-byte blocks. The step later wraps round in
  // size_t, but min still keeps n within the block and what is left.
  Sha256 h;
  size_t left = 1'000'000;
  size_t step = 1;
  while (left > 0) {
    size_t n = std::min({left, step, block.size()});
    h.update(std::string_view(block.data(), n));
    left -= n;
    step = step * 3 + 1;
  }
  auto d = h.finishHex();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Random, FillsTheBufferWithFreshBytes) {
  std::vector<std::byte> a(64), b(64);
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  // Catches a call that reports success but leaves the buffer as it was created.
  EXPECT_NE(a, std::vector<std::byte>(64));
  EXPECT_TRUE(randomBytes({}));
}

// Made with: openssl ecparam -name prime256v1 -genkey; openssl dgst -sha256 -sign.
const char* const publicKeyHex =
    "04e2e509393c8cf2f99d6dccf931666c52c9f8662b48d319ffcf2759c56a19994fe65681ecef5a999e994c8ce"
    "ef89470a8617d9d8591f33c3c18ed9e77542d2ed0";
// The signature covers these exact bytes, newlines included, so any edit here needs a new
// signature.
const char* const releaseMessage =
    "2.2.7\n2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\nQueltaPrinter.exe";
// 64 raw bytes, r in the first 32 and s in the last 32, not the DER form that openssl dgst writes.
const char* const releaseSignatureHex =
    "67B1BF1AD66BC4E07AFA3C424CAD720580B38B61B9FA8302A923927C107BFC04"
    "E566FBE48CA19AA2E80C566D4A248EB1372AA2D5E3A2EB0FD0DCB48AE2E2BF8D";
const char* const abcSignatureHex =
    "6FD8712F3FE26D8D88A099D5AC67D8129E6229153B8DFEE23EAEAFB07AAA907F"
    "9FC6370C6623E3C5B12AF5E078BFAC00146611A2795D24030979B1EF5AD23E08";

TEST(P256, AcceptsSignaturesMadeWithTheKey) {
  auto key = fromHex(publicKeyHex);
  EXPECT_TRUE(verifyP256(key, bytesOf(releaseMessage), fromHex(releaseSignatureHex)));
  EXPECT_TRUE(verifyP256(key, bytesOf("abc"), fromHex(abcSignatureHex)));
}

TEST(P256, RefusesAnythingElse) {
  auto key = fromHex(publicKeyHex);
  auto sig = fromHex(releaseSignatureHex);
  // Takes the vector by value, so sig stays intact for the other cases. Index 5 falls in r, index
  // 63 is the last byte of s.
  auto flipped = [](std::vector<std::byte> v, size_t i) {
    v[i] ^= std::byte{0x01};
    return v;
  };
  std::string otherMessage = releaseMessage;
  otherMessage[0] = '3';
  std::vector<std::byte> zeros(64);
  std::vector<std::byte> allOnes(64, std::byte{0xff});  // r and s above the group order

  struct Case {
    const char* name;
    std::vector<std::byte> sig;
    std::string message;
  };
  std::vector<Case> cases = {
      {"another message", sig, otherMessage},
      {"the signature of another message", fromHex(abcSignatureHex), releaseMessage},
      {"r changed", flipped(sig, 5), releaseMessage},
      {"s changed", flipped(sig, 63), releaseMessage},
      {"r and s swapped",
       [&] {
         std::vector<std::byte> v(sig.begin() + 32, sig.end());
         v.insert(v.end(), sig.begin(), sig.begin() + 32);
         return v;
       }(),
       releaseMessage},
      {"zeros", zeros, releaseMessage},
      {"out of range", allOnes, releaseMessage},
      {"too short", std::vector<std::byte>(sig.begin(), sig.begin() + 63), releaseMessage},
      {"empty", {}, releaseMessage},
  };
  for (const auto& k : cases) {
    auto r = verifyP256(key, bytesOf(k.message), k.sig);
    ASSERT_FALSE(r) << k.name;
    // Wrong lengths and out-of-range values must give the same error as a signature that does not
    // match.
    EXPECT_TRUE(r.error().is(errSignatureMismatch)) << k.name << ": " << r.error().text();
  }
}

TEST(P256, RefusesKeysThatAreNotPointsOfTheCurve) {
  auto key = fromHex(publicKeyHex);
  auto sig = fromHex(releaseSignatureHex);
  std::vector<std::byte> offCurve = key;
  // Byte 64 is the last of y; with x unchanged, the pair no longer fits the curve equation.
  offCurve[64] ^= std::byte{0x01};
  std::vector<std::byte> compressed(key.begin(), key.begin() + 33);
  // The prefix 02 stands for an even y, and this key's y ends in d0, so this is the same point in
  // compressed form, yet it must be refused.
  compressed[0] = std::byte{0x02};
  std::vector<std::byte> badPrefix = key;
  badPrefix[0] = std::byte{0x05};
  // Only failure is checked here, not which error a bad key gives.
  for (const auto& k : {offCurve, compressed, badPrefix, std::vector<std::byte>{}}) {
    EXPECT_FALSE(verifyP256(k, bytesOf(releaseMessage), sig));
  }
}

}  // namespace
}  // namespace quelta::crypto
