// version.json from the release folder: decoding, the program file name check, the text
// that is signed, the signature check against a fixed key, and the version comparison.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  // A P-256 public key whose private half was thrown away: nothing can be signed for it.
  static const std::string key =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaq2VSPgU9Q4zS4VMN+anIKAj+8PZQX9zrBJ5N6wqlZZfuItsm1tjd7P2"
      "qPfgShFxdrgeym11moAt9G7mpndw2w==";
  const std::string_view text = fuzz::asText(data, size);
  // Without a release key the signature member is one of the ignored ones, whatever it holds.
  auto unsignedBuild = update::decodeManifest(text, false);
  if (unsignedBuild && !unsignedBuild->Signature.empty()) fuzz::broken("an unsigned build read a signature");
  auto m = update::decodeManifest(text, true);
  if (m && !unsignedBuild) fuzz::broken("an unsigned build refused a manifest a signed build reads");
  if (!m) return 0;
  (void)update::checkBinaryName(m->Binary);
  (void)update::signedText(*m);
  if (update::verifyManifestSignature(*m, key)) fuzz::broken("a forged signature was accepted");
  (void)update::needsUpdate(*m, "2.2.6");
  (void)update::binaryURL("linux", m->Binary);
  return 0;
}
