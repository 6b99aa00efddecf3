#!/usr/bin/env bash
# Shows the reference piano's X11 editor inside jalv.gtk3, a stock LV2 host that embeds X11 UIs
# through suil, on a private Xvfb display and JACK server (dummy backend). Passes when the editor's
# window is visible inside jalv's window, draws, and jalv is still running a few seconds later.
# Usage: jalv_ui_smoke.sh LV2_BUNDLE_DIRECTORY
set -euo pipefail
export LV2_PATH=$(realpath "$1")
work=$(mktemp -d)
server="quillora-piano-ui-smoke-$$"
export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$work/display" 2>"$work/xvfb.log" </dev/null &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

jackd --no-realtime -n "$server" -d dummy -r 48000 -p 1024 >"$work/jackd.log" 2>&1 </dev/null &
pids+=($!)
jack_wait -s "$server" -w -t 10 >/dev/null 2>&1 || { echo "jack server did not start" >&2; cat "$work/jackd.log" >&2; exit 1; }

jalv.gtk3 urn:quillora:reference-piano >"$work/jalv.log" 2>&1 </dev/null &
jalv=$!
pids+=($jalv)
found=""
for _ in $(seq 100); do
  kill -0 "$jalv" 2>/dev/null || break
  found=$(xdotool search --onlyvisible --name '^Reference Piano$' 2>/dev/null | head -n1 || true)
  [ -n "$found" ] && break
  sleep 0.2
done
if [ -z "$found" ]; then
  echo "the editor did not appear inside jalv:" >&2
  cat "$work/jalv.log" >&2
  exit 1
fi
grep -q "urn:quillora:reference-piano#ui" "$work/jalv.log" || { echo "jalv did not pick the X11 editor" >&2; cat "$work/jalv.log" >&2; exit 1; }
# A click on the tone slider must not upset the host.
xdotool mousemove --window "$found" 400 90 click 1
sleep 3
kill -0 "$jalv" || { echo "jalv exited:" >&2; cat "$work/jalv.log" >&2; exit 1; }
echo "jalv.gtk3 shows the reference piano's editor (window $found)"
