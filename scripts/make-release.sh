#!/usr/bin/env bash
# Lays out a release of the agent for the self-updater:
#   <out>/<platform>/<binary>        the program file
#   <out>/<platform>/version.json    {"version", "sha256", "binary"[, "signature"]}
# Upload the <out> folder's content to the release folder the agents are built with
# (QUELTA_OTA_BASE_URL); the program file first, version.json last.
#
#   scripts/make-release.sh --exe build/QueltaPrinter.exe --version 2.2.7 --out dist \
#       [--platform windows] [--binary QueltaPrinter.exe] [--key release-key.pem]
#   scripts/make-release.sh --public-key release-key.pem
#
# Signed releases: agents built with QUELTA_OTA_PUBLIC_KEY accept only manifests whose
# "signature" is the base64 of the ECDSA P-256 / SHA-256 signature, as the two 32-byte
# big-endian numbers r and s, over the text  version "\n" sha256 "\n" binary.
# Make a key with:  openssl ecparam -name prime256v1 -genkey -noout -out release-key.pem
# and give the agent build the value that --public-key prints (the base64 of the 65-byte
# uncompressed point). Keep the private key off the build machines.
#
# Needs bash, coreutils (sha256sum, base64) and, for signing, the openssl command.
set -euo pipefail

die() {
  echo "make-release: $*" >&2
  exit 1
}

usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

exe= version= out= platform= binary= key= pubkey_of=
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=${2-}; shift 2 ;;
    --version) version=${2-}; shift 2 ;;
    --out) out=${2-}; shift 2 ;;
    --platform) platform=${2-}; shift 2 ;;
    --binary) binary=${2-}; shift 2 ;;
    --key) key=${2-}; shift 2 ;;
    --public-key) pubkey_of=${2-}; shift 2 ;;
    -h|--help) usage ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

check_p256_key() {
  command -v openssl >/dev/null || die "signing needs the openssl command"
  [ -r "$1" ] || die "cannot read key file $1"
  openssl pkey -in "$1" -noout -text 2>/dev/null | grep -Eq 'prime256v1|P-256' ||
    die "$1 is not an EC P-256 private key"
}

# The public key as the agent build takes it: base64 of the 65-byte uncompressed point
# (the last 65 bytes of the DER SubjectPublicKeyInfo).
public_key_b64() {
  openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0
}

if [ -n "$pubkey_of" ]; then
  check_p256_key "$pubkey_of"
  public_key_b64 "$pubkey_of"
  echo
  exit 0
fi

[ -n "$exe" ] && [ -n "$version" ] && [ -n "$out" ] || usage
[ -f "$exe" ] || die "no such file: $exe"
[ -n "$binary" ] || binary=$(basename -- "$exe")
if [ -z "$platform" ]; then
  case "$exe" in
    *.exe|*.EXE) platform=windows ;;
    *) platform=linux ;;
  esac
fi

# The manifest is written without a JSON library: keep its texts plain.
plain='^[A-Za-z0-9._+~-]+$'
[[ $version =~ $plain ]] || die "version must be letters, digits and . _ + ~ - only: $version"
[[ $platform =~ $plain ]] || die "bad platform name: $platform"
[[ $binary =~ ^[A-Za-z0-9._+~-]+(/[A-Za-z0-9._+~-]+)*$ ]] || die "bad binary name: $binary"
case "/$binary/" in
  */./*|*/../*) die "binary name must stay inside the platform folder: $binary" ;;
esac
[ "$version" != dev ] || die "a release cannot be called dev (dev builds never update)"

dest="$out/$platform"
mkdir -p -- "$dest/$(dirname -- "$binary")"
tmp_bin="$dest/$binary.tmp.$$"
cp -- "$exe" "$tmp_bin"
chmod 0755 "$tmp_bin"
mv -f -- "$tmp_bin" "$dest/$binary"
sha=$(sha256sum -- "$dest/$binary" | cut -c1-64)

signature=
if [ -n "$key" ]; then
  check_p256_key "$key"
  work=$(mktemp -d)
  trap 'rm -rf -- "$work"' EXIT
  printf '%s\n%s\n%s' "$version" "$sha" "$binary" >"$work/message"
  openssl dgst -sha256 -sign "$key" -out "$work/sig.der" "$work/message"
  # DER SEQUENCE { INTEGER r, INTEGER s } -> r||s, each left-padded to 32 bytes.
  mapfile -t ints < <(openssl asn1parse -inform DER -in "$work/sig.der" |
    sed -n 's/.*prim: INTEGER *:\([0-9A-Fa-f]*\).*/\1/p')
  [ "${#ints[@]}" -eq 2 ] || die "unexpected signature form from openssl"
  rs=
  for n in "${ints[@]}"; do
    [ ${#n} -le 64 ] || die "signature number longer than 32 bytes"
    rs+=$(printf '%64s' "$n" | tr ' ' 0)
  done
  printf '%b' "$(sed 's/../\\x&/g' <<<"$rs")" >"$work/sig.raw"
  [ "$(wc -c <"$work/sig.raw")" -eq 64 ] || die "signature is not 64 bytes"
  signature=$(base64 -w0 <"$work/sig.raw")
  # Check it the way the agent will, against the key's public half.
  openssl pkey -in "$key" -pubout -out "$work/pub.pem" 2>/dev/null
  openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$work/message" >/dev/null ||
    die "the new signature does not verify"
fi

{
  printf '{\n  "version": "%s",\n  "sha256": "%s",\n  "binary": "%s"' "$version" "$sha" "$binary"
  [ -z "$signature" ] || printf ',\n  "signature": "%s"' "$signature"
  printf '\n}\n'
} >"$dest/version.json.tmp.$$"
mv -f -- "$dest/version.json.tmp.$$" "$dest/version.json"

echo "release $version for $platform in $dest:"
echo "  $binary  sha256 $sha"
[ -z "$signature" ] || echo "  signed; agents need QUELTA_OTA_PUBLIC_KEY=$(public_key_b64 "$key")"
