#!/usr/bin/env bash
# Runs a command in a new network namespace with only loopback up, so nothing it sends can
# leave the machine. Where namespaces are refused it says so in a banner that is hard to miss
# and runs the command on the host's shared loopback (the programs themselves only ever use
# 127.0.0.1), except under CI=true, where it fails: CI machines run as root and can always
# make one, so a refusal there means the isolation broke. CORVELLINK_NO_NETNS=1 asks for the
# shared loopback on purpose.
set -euo pipefail
if [ "${CORVELLINK_NO_NETNS:-}" != "1" ]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
  reason="network namespaces are refused here (unshare -n failed)"
else
  reason="CORVELLINK_NO_NETNS=1"
fi
strict=false
[ "${CI:-}" = "true" ] && [ "${CORVELLINK_NO_NETNS:-}" != "1" ] && strict=true
if $strict; then
  what="CI=true: refusing to run without one"
else
  what="running on the host's shared loopback, beside every other program on it"
fi
{
  echo
  echo "##########################################################################"
  echo "## in-loopback-ns: NOT ISOLATED: $reason"
  echo "## $what"
  echo "##########################################################################"
  echo
} >&2
$strict && exit 1
exec "$@"
