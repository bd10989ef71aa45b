// SHA-256, random bytes and ECDSA P-256 signature checks on Windows CNG (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"

#ifndef STATUS_INVALID_SIGNATURE
// Supplied here for headers that lack it: verifyP256 needs the code to tell a signature that does
// not match from a failed call.
#define STATUS_INVALID_SIGNATURE (static_cast<NTSTATUS>(0xC000A000L))
#endif

namespace quelta::crypto {

namespace {

// Error statuses have the top bit set, so they are negative as a signed NTSTATUS; zero and
// informational codes count as success.
bool ok(NTSTATUS s) { return s >= 0; }

std::string statusText(const char* what, NTSTATUS s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(s));
  return std::string(what) + ": status " + buf;
}

// Algorithm providers, opened once and kept for the life of the process (the pseudo
// handles such as BCRYPT_SHA256_ALG_HANDLE are not in every SDK's headers).
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  NTSTATUS sha256Status = 0;
  // Stays 0 when its query fails; the Sha256 constructor then passes no buffer and CNG allocates
  // the hash object itself.
  DWORD sha256ObjectSize = 0;
  BCRYPT_ALG_HANDLE ecdsaP256 = nullptr;
  NTSTATUS ecdsaStatus = 0;
};

// Opens both providers on the first call, whichever thread makes it; concurrent callers wait in
// call_once and afterwards only read. A failed open is not retried: its status is kept and
// reported by each later use.
const Providers& providers() {
  static Providers p;
  static std::once_flag once;
  std::call_once(once, [] {
    p.sha256Status = BCryptOpenAlgorithmProvider(&p.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (ok(p.sha256Status)) {
      DWORD got = 0;
      BCryptGetProperty(p.sha256, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&p.sha256ObjectSize),
                        sizeof p.sha256ObjectSize, &got, 0);
    }
    p.ecdsaStatus = BCryptOpenAlgorithmProvider(&p.ecdsaP256, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  });
  return p;
}

}  // namespace

// Opens the providers ahead of their first use; calling it again does nothing more.
void initialize() { (void)providers(); }

// The hash handle works inside `object`, so that buffer must neither move nor go first. The
// destructor body runs before the members are destroyed, which gives the right order.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  NTSTATUS status = 0;
  bool spent = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// A constructor has no result to return, so a failure is stored in the state: update then does
// nothing and finish reports it.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Providers& p = providers();
  if (!ok(p.sha256Status)) {
    state_->status = p.sha256Status;
    return;
  }
  state_->object.resize(p.sha256ObjectSize);
  state_->status = BCryptCreateHash(p.sha256, &state_->hash,
                                    state_->object.empty() ? nullptr : state_->object.data(),
                                    static_cast<ULONG>(state_->object.size()), nullptr, 0, 0);
}

Sha256::~Sha256() = default;

// Errors are kept for finish, so a caller can feed many pieces and check once. Data given after
// finish is ignored.
void Sha256::update(std::span<const std::byte> data) {
  if (!ok(state_->status) || state_->spent) return;
  // BCryptHashData takes a ULONG length: feed very large pieces in parts.
  while (!data.empty()) {
    // At most 1 GiB per call: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    size_t n = data.size() > 0x40000000 ? 0x40000000 : data.size();
    NTSTATUS s = BCryptHashData(state_->hash,
                                reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data())),
                                static_cast<ULONG>(n), 0);
    if (!ok(s)) {
      state_->status = s;
      return;
    }
    data = data.subspan(n);
  }
}

Result<Sha256Digest> Sha256::finish() {
  if (!ok(state_->status)) return fail(statusText("sha256", state_->status));
  if (state_->spent) return fail("sha256: digest already taken");
  // Set before the call, so a failed finish also uses up the object; a second finish gets an
  // error, not another digest.
  state_->spent = true;
  Sha256Digest out{};
  NTSTATUS s = BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()),
                                static_cast<ULONG>(out.size()), 0);
  if (!ok(s)) return fail(statusText("sha256", s));
  return out;
}

Status randomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    size_t n = out.size() > 0x40000000 ? 0x40000000 : out.size();
    // The system-preferred generator is chosen by the flag, which requires a null algorithm
    // handle.
    NTSTATUS s = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(s)) return fail(statusText("random bytes", s));
    out = out.subspan(n);
  }
  return {};
}

Status verifyP256(std::span<const std::byte> publicKey, std::span<const std::byte> message,
                  std::span<const std::byte> signature) {
  // Must come first: the copy below reads 64 bytes after the key's first one without a check of
  // its own.
  if (auto sizes = checkP256Sizes(publicKey, signature); !sizes) return sizes;
  const Providers& p = providers();
  if (!ok(p.ecdsaStatus)) return fail(statusText("ECDSA P-256 provider", p.ecdsaStatus));

  // BCRYPT_ECCKEY_BLOB followed by X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &head, sizeof head);
  // Skips the key's leading format byte; X and Y, 32 bytes each, land right after the 8-byte
  // header, 72 bytes in all.
  std::memcpy(blob.data() + sizeof head, publicKey.data() + 1, 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  NTSTATUS s = BCryptImportKeyPair(p.ecdsaP256, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                   static_cast<ULONG>(blob.size()), 0);
  if (!ok(s)) return fail(statusText("public key: not a point of P-256", s));

  // BCryptVerifySignature takes the digest, not the message. From here on the imported key has to
  // be destroyed on each way out.
  Sha256 h;
  h.update(message);
  auto digest = h.finish();
  if (!digest) {
    BCryptDestroyKey(key);
    return fail(digest.error());
  }
  s = BCryptVerifySignature(key, nullptr, reinterpret_cast<PUCHAR>(digest->data()),
                            static_cast<ULONG>(digest->size()),
                            reinterpret_cast<PUCHAR>(const_cast<std::byte*>(signature.data())),
                            static_cast<ULONG>(signature.size()), 0);
  BCryptDestroyKey(key);
  if (ok(s)) return {};
  if (s == STATUS_INVALID_SIGNATURE) return fail(errSignatureMismatch);
  // Other failures of the check carry errSignatureMismatch as well, with the status in the text,
  // so a caller testing for that error rejects both.
  return fail(Error::wrap(statusText("verify", s), errSignatureMismatch));
}

}  // namespace quelta::crypto
