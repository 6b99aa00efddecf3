#!/usr/bin/env bash
# Runs the reference piano in jalv, a stock LV2 host, on a private JACK server with the dummy
# backend (no sound card needed), and waits until jalv reports every zone loaded.
# Usage: jalv_smoke.sh LV2_BUNDLE_DIRECTORY ZONE_COUNT
set -euo pipefail
export LV2_PATH=$1
zones=$2
work=$(mktemp -d)
server="quillora-piano-smoke-$$"
export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

jackd --no-realtime -n "$server" -d dummy -r 48000 -p 1024 >"$work/jackd.log" 2>&1 </dev/null &
pids+=($!)
if ! jack_wait -s "$server" -w -t 10 >/dev/null 2>&1; then
  echo "jack server did not start:" >&2
  cat "$work/jackd.log" >&2
  exit 1
fi

# Ask jalv for its output controls once a second; it prints "loaded_zones = N" (line-buffered,
# so that the log shows it at once).
mkfifo "$work/commands"
stdbuf -oL jalv urn:quillora:reference-piano <"$work/commands" >"$work/jalv.log" 2>&1 &
pids+=($!)
(for _ in $(seq 60); do echo monitors; sleep 1; done) >"$work/commands" 2>/dev/null </dev/null &
pids+=($!)
for _ in $(seq 60); do
  if grep -q "loaded_zones = ${zones}\.0" "$work/jalv.log"; then
    echo "jalv loaded the reference piano and all ${zones} zones"
    exit 0
  fi
  sleep 1
done
echo "jalv never reported ${zones} loaded zones:" >&2
cat "$work/jalv.log" >&2
exit 1
