#!/usr/bin/env bash
# A link with a 50 ms round trip (25 ms each way) between this host and a network namespace,
# built from two vde switches joined by wirefilter (the kernel here has no netem).
#   bench/delay_link.sh up | down
# Host side 10.77.0.1 (tap tvh0), namespace "tvsrv" side 10.77.0.2 (tap tvs0). Needs root and the
# Debian package vde2.
set -euo pipefail
NS=tvsrv
RUN=/tmp/tarnvale-delay-link
DELAY_MS=${DELAY_MS:-25}
case "${1:-}" in
up)
  mkdir -p "$RUN"
  ip netns add "$NS"
  ip netns exec "$NS" ip link set lo up
  ip tuntap add dev tvh0 mode tap
  ip netns exec "$NS" ip tuntap add dev tvs0 mode tap
  vde_switch -d -t tvh0 -s "$RUN/sw1" -p "$RUN/sw1.pid"
  ip netns exec "$NS" vde_switch -d -t tvs0 -s "$RUN/sw2" -p "$RUN/sw2.pid"
  wirefilter --daemon --pidfile "$RUN/wf.pid" -d "$DELAY_MS" -v "$RUN/sw1:$RUN/sw2"
  ip addr add 10.77.0.1/24 dev tvh0
  ip link set tvh0 up
  ip netns exec "$NS" ip addr add 10.77.0.2/24 dev tvs0
  ip netns exec "$NS" ip link set tvs0 up
  sleep 1
  ip netns exec "$NS" ip -br addr
  ;;
down)
  for p in wf sw1 sw2; do
    [ -f "$RUN/$p.pid" ] && kill "$(cat "$RUN/$p.pid")" 2>/dev/null || true
  done
  ip link del tvh0 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$RUN"
  ;;
*)
  echo "usage: $0 up|down" >&2
  exit 2
  ;;
esac
