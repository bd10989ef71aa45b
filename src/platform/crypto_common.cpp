// The portable part of the signature check.
#include "base/text.h"
#include "platform/crypto.h"

namespace quelta::crypto {

const Error errSignatureMismatch("verification failed");

Status checkP256Sizes(std::span<const std::byte> publicKey, std::span<const std::byte> signature) {
  // The length is compared first, so the first byte of an empty key is never read.
  if (publicKey.size() != p256PublicKeySize || std::to_integer<int>(publicKey[0]) != 4) {
    return fail("public key: not an uncompressed P-256 point");
  }
  if (signature.size() != p256SignatureSize) {
    // The text names the actual length, say 63, while the wrapped errSignatureMismatch marks it as
    // a mismatch, unlike the key error above.
    return fail(Error::wrap(cat("signature of ", signature.size(), " bytes, want 64"),
                            errSignatureMismatch));
  }
  return {};
}

}  // namespace quelta::crypto
