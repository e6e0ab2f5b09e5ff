#!/usr/bin/env bash
# Runs a command in a new network namespace with only loopback up, so nothing
# it sends can leave the machine. Falls back to running it directly (the
# programs themselves are configured for loopback) where namespaces are refused.
set -euo pipefail
if [ "${CORVELLINK_NO_NETNS:-}" != "1" ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "in-loopback-ns: network namespaces unavailable; running on the host's loopback" >&2
exec "$@"
