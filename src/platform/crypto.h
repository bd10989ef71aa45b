// Cryptography the agent needs: SHA-256 (streamed), secure random bytes and the check
// of an ECDSA P-256 / SHA-256 signature. Implemented on OpenSSL's libcrypto on POSIX and
// on BCrypt on Windows; nothing here includes an OS or library header.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelta::crypto {

using Sha256Digest = std::array<std::byte, 32>;

// Sets the cryptography library up for the whole process: its configuration, its
// algorithms and the shared random generator. Call once on the main thread before any
// other thread starts, so that no thread does it first and keeps what it made.
void initialize();

// A running SHA-256. Feed it with update() in any number of pieces, then take the digest
// once; a failure of the underlying library shows in the digest's result.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data) {
    update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
  }
  // The digest of everything fed so far. Call once.
  Result<Sha256Digest> finish();
  // The digest as 64 lower-case hexadecimal digits. Call once (instead of finish()).
  inline Result<std::string> finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal form of bytes.
inline std::string toHex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    out += digits[std::to_integer<unsigned>(b) >> 4];
    out += digits[std::to_integer<unsigned>(b) & 15];
  }
  return out;
}

inline Result<std::string> Sha256::finishHex() {
  auto d = finish();
  if (!d) return fail(d.error());
  return toHex(*d);
}

// The SHA-256 of a text, as 64 lower-case hexadecimal digits.
inline Result<std::string> sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// Fills the buffer from the system's cryptographically secure random source.
Status randomBytes(std::span<std::byte> out);

// Sizes of a P-256 public key as an uncompressed point (0x04, X, Y) and of a signature
// as the two 32-byte big-endian numbers r and s, one after the other.
inline constexpr size_t p256PublicKeySize = 65;
inline constexpr size_t p256SignatureSize = 64;

// The signature does not belong to the message under the key.
extern const Error errSignatureMismatch;

// Checks an ECDSA P-256 signature (r||s) over SHA-256(message). Succeeds only for a valid
// signature; a wrong signature fails with errSignatureMismatch, a key that is not a
// point of the curve or sizes that do not fit with another error.
Status verifyP256(std::span<const std::byte> publicKey, std::span<const std::byte> message,
                  std::span<const std::byte> signature);

// The part of that check that needs no cryptography: the key is an uncompressed point
// and the signature has its fixed size (else errSignatureMismatch).
Status checkP256Sizes(std::span<const std::byte> publicKey, std::span<const std::byte> signature);

}  // namespace quelta::crypto
