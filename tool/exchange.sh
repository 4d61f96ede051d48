#!/usr/bin/env bash
# One whole token exchange between an issuer, a requester and a verifier, each
# with a token path of its own, driven through qtu alone.
#   tool/exchange.sh [path to qtu]
set -euo pipefail

qtu=$(realpath "${1:-build/default/tool/qtu}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for role in issuer requester verifier; do mkdir -p "$work/$role/targets"; done

as() { # as ROLE qtu-arguments...
    local role=$1
    shift
    QUILLMERE_TOKEN_PATH="$work/$role" "$qtu" "$@"
}
step() { printf '\n== %s\n' "$*"; }

step "issuer: create the target \"shop\" with a fresh key pair"
as issuer keygen shop
as issuer list

step "issuer: strip the secret key and hand the copy to the requester and the verifier"
as issuer strip shop shop-public
cp "$work/issuer/targets/shop-public.target" "$work/requester/targets/shop.target"
cp "$work/issuer/targets/shop-public.target" "$work/verifier/targets/shop.target"
as verifier list verbose

step "requester: ask for a token; the Token ID and Blinding Factor stay with the requester"
coproc IREQ { QUILLMERE_TOKEN_PATH="$work/requester" "$qtu" ireq shop; }
# Bash drops the coprocess's descriptors once it ends: keep copies.
exec {from_ireq}<&"${IREQ[0]}" {to_ireq}>&"${IREQ[1]}"
ireq_pid=$IREQ_PID
IFS= read -r notice <&"$from_ireq"
IFS= read -r code_line <&"$from_ireq"
printf '%s\n%s\n' "$notice" "$code_line"
code=${code_line#Token Request Code: }

step "issuer: sign the Token Request Code without learning the Token ID"
signature=$(as issuer sign shop "$code")
echo "$signature"

step "requester: paste the blinded signature; ireq unblinds and checks the token"
printf '%s\n' "$signature" >&"$to_ireq"
exec {to_ireq}>&-
token=
while IFS= read -r line <&"$from_ireq"; do
    printf '%s\n' "$line"
    case $line in "Token: "*) token=${line#Token: } ;; esac
done
exec {from_ireq}<&-
wait "$ireq_pid"

step "verifier: check the token, singly and as a stream"
as verifier verify shop "$token"
as verifier inspect shop "$token"
printf '%s\n' "$token" | as verifier bverify shop
echo
