#!/usr/bin/env bash
# Signs one Windows program in place with Authenticode (osslsigncode):
#
#   bash windows/sign.sh FILE
#
# LUMETRA_SIGN_PKCS12: the certificate and its key (.p12/.pfx).
# LUMETRA_SIGN_PASSWORD_FILE: a file holding the key's password, or else
# LUMETRA_SIGN_PASSWORD holding it: written to a private file for
# osslsigncode's -readpass, so that it is never on a command line (where
# any user's ps would show it) nor in a log.
# LUMETRA_SIGN_TIMESTAMP: an RFC 3161 time-stamping URL (optional; a
# signature without a time stamp is no longer valid once the certificate
# has expired).
set -euo pipefail
file="$1"
pkcs12="${LUMETRA_SIGN_PKCS12:?LUMETRA_SIGN_PKCS12 names no certificate}"
[ -f "$pkcs12" ] || { echo "sign.sh: $pkcs12 is not a file" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
if [ -n "${LUMETRA_SIGN_PASSWORD_FILE:-}" ]; then
    pass="$LUMETRA_SIGN_PASSWORD_FILE"
else
    pass="$work/pass"
    (umask 077 && printf '%s' "${LUMETRA_SIGN_PASSWORD:-}" >"$pass")
fi
stamp=()
[ -z "${LUMETRA_SIGN_TIMESTAMP:-}" ] || stamp=(-ts "$LUMETRA_SIGN_TIMESTAMP")
osslsigncode sign -pkcs12 "$pkcs12" -readpass "$pass" -h sha256 \
    -n "Lumetra Firmware Upgrade Tool" -i "https://lumetra.example/" "${stamp[@]}" \
    -in "$file" -out "$work/signed" >"$work/log" 2>&1 \
    || { grep -v -i pass "$work/log" >&2; exit 1; }
cat "$work/signed" >"$file"
