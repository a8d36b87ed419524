#!/usr/bin/env bash
# A link with a 50 ms round trip (25 ms each way) between this host and a network namespace,
# built from two vde switches joined by wirefilter (the kernel here has no netem).
#   bench/delay_link.sh up | down
# Host side 10.77.0.1 (tap tvh0), namespace "tvsrv" side 10.77.0.2 (tap tvs0). Needs root and the
# Debian package vde2. A second link beside the first: set DELAY_NS, DELAY_NET (first three octets),
# DELAY_HOST_TAP and DELAY_NS_TAP, e.g. DELAY_NS=tvq DELAY_NET=10.78.0 DELAY_HOST_TAP=tvqh0 DELAY_NS_TAP=tvqs0.
set -euo pipefail
NS=${DELAY_NS:-tvsrv}
NET=${DELAY_NET:-10.77.0}
HTAP=${DELAY_HOST_TAP:-tvh0}
STAP=${DELAY_NS_TAP:-tvs0}
RUN=/tmp/tarnvale-delay-link${DELAY_NS:+-$DELAY_NS}
DELAY_MS=${DELAY_MS:-25}
case "${1:-}" in
up)
  mkdir -p "$RUN"
  ip netns add "$NS"
  ip netns exec "$NS" ip link set lo up
  ip tuntap add dev "$HTAP" mode tap
  ip netns exec "$NS" ip tuntap add dev "$STAP" mode tap
  vde_switch -d -t "$HTAP" -s "$RUN/sw1" -p "$RUN/sw1.pid"
  ip netns exec "$NS" vde_switch -d -t "$STAP" -s "$RUN/sw2" -p "$RUN/sw2.pid"
  wirefilter --daemon --pidfile "$RUN/wf.pid" -d "$DELAY_MS" -v "$RUN/sw1:$RUN/sw2"
  ip addr add "$NET.1/24" dev "$HTAP"
  ip link set "$HTAP" up
  ip netns exec "$NS" ip addr add "$NET.2/24" dev "$STAP"
  ip netns exec "$NS" ip link set "$STAP" up
  sleep 1
  ip netns exec "$NS" ip -br addr
  ;;
down)
  for p in wf sw1 sw2; do
    [ -f "$RUN/$p.pid" ] && kill "$(cat "$RUN/$p.pid")" 2>/dev/null || true
  done
  ip link del "$HTAP" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$RUN"
  ;;
*)
  echo "usage: $0 up|down" >&2
  exit 2
  ;;
esac
