// SHA-256, random bytes and ECDSA P-256 signature checks on OpenSSL's libcrypto.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/crypto.h"

namespace quelta::crypto {

namespace {

// Wraps libcrypto for hashing, random bytes and signature checks, turning its return codes into
// Status and Result values. Failures that carry a library reason go through opensslError, which
// takes the oldest entry of OpenSSL's error queue and empties the rest, so that a later failure
// does not report a stale cause. A Sha256 object carries its state from construction through
// update to a single finish, whereas randomBytes and verifyP256 keep nothing between calls.
std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

void initialize() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  // The shared generator every thread's own generator is seeded from.
  (void)RAND_status();
  // Leftovers of the setup would otherwise appear as the reason of a later, unrelated failure.
  ERR_clear_error();
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Set by a failed step and also by a successful finish; from then on update does nothing and
  // finish returns an error.
  bool failed = false;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

// A constructor has no result to return, so a failure here is only recorded and comes out at
// finish.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    state_->failed = true;
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
  if (state_->failed || data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) state_->failed = true;
}

Result<Sha256Digest> Sha256::finish() {
  if (state_->failed) return fail(opensslError("sha256"));
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 ||
      n != out.size()) {
    state_->failed = true;
    return fail(opensslError("sha256"));
  }
  // The context cannot take more data once finalised, so a second finish fails instead of
  // returning another digest.
  state_->failed = true;  // spent
  return out;
}

Status randomBytes(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return fail(opensslError("random bytes"));
  }
  return {};
}

Status verifyP256(std::span<const std::byte> publicKey, std::span<const std::byte> message,
                  std::span<const std::byte> signature) {
  // Must come first: r and s are read below as 32 bytes each, at offsets 0 and 32 of the
  // signature.
  if (auto sizes = checkP256Sizes(publicKey, signature); !sizes) return sizes;
  // The key as a SubjectPublicKeyInfo: the fixed header of an id-ecPublicKey on
  // prime256v1, then the point.
  static const unsigned char spkiHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  std::vector<unsigned char> spki(std::begin(spkiHeader), std::end(spkiHeader));
  for (std::byte b : publicKey) spki.push_back(std::to_integer<unsigned char>(b));
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and the vector keeps its own.
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  if (!key) return fail(opensslError("public key: not a point of P-256"));

  // r||s into the DER form that OpenSSL verifies.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, and sig frees them. On failure they still belong
  // to this function; BN_free accepts null, so it does not matter which allocation failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(opensslError("signature"));
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which then has to be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return fail(opensslError("signature"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* x) { OPENSSL_free(x); });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // SHA-256 is applied as part of the verification, so callers pass the message itself and not its
  // digest.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail(opensslError("verify"));
  }
  // Only 1 means a match; 0 and negative results both become errSignatureMismatch, and the queue
  // is cleared because its reason is not reported.
  int ok = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLen),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (ok == 1) return {};
  return fail(errSignatureMismatch);
}

}  // namespace quelta::crypto
