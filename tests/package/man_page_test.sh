#!/usr/bin/env bash
# The manual page formats without a single warning, through groff and through man, and names every
# command and option the executable's usage text shows, the options it takes beyond those, and the
# environment it reads.
# Usage: man_page_test.sh <page.1> <executable>
set -euo pipefail
page=$1 executable=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

groff -ww -t -man -Tutf8 "$page" >"$work/groff.txt" 2>"$work/groff.err"
MANWIDTH=80 man --warnings=w -l "$page" >"$work/man.txt" 2>"$work/man.err"
for log in groff.err man.err; do
  if [[ -s $work/$log ]]; then
    echo "${log%.err} warns about the page:" >&2
    cat "$work/$log" >&2
    exit 1
  fi
done

# Plain text of the page without hyphenation, so that every word stays whole for the checks below.
groff -t -man -Tutf8 -rHY=0 -P-cbou "$page" >"$work/page.txt" 2>/dev/null
"$executable" >"$work/usage.txt" || true
mapfile -t words < <(grep -oE -- '--[a-z-]+' "$work/usage.txt" | sort -u)
if ((${#words[@]} < 8)); then
  echo "the usage text names fewer options than expected: $(cat "$work/usage.txt")" >&2
  exit 1
fi
words+=(--sample-rate --ready-timeout --max-seconds list serve render probe
        midi volume output showEditor saveState shutdown delayFrames stateSaved sampleRate
        presets parameters --preset --set loadPreset savePreset deletePreset watchParameters
        --midi-input midiInput watchMidiInput midiIn midiSources
        LV2_PATH HOME TMPDIR DISPLAY PULSE_SERVER .legacy .flac .ogg .oga .opus .mp3)
missing=()
for word in "${words[@]}"; do
  grep -qF -- "$word" "$work/page.txt" || missing+=("$word")
done
if ((${#missing[@]})); then
  echo "the manual page does not mention: ${missing[*]}" >&2
  exit 1
fi
for section in NAME SYNOPSIS COMMANDS OPTIONS "OUTPUT FORMATS" "SERVE COMMANDS" "WIRE PROTOCOL" FILES ENVIRONMENT; do
  grep -qx "$section" "$work/page.txt" || { echo "the manual page has no $section section" >&2; exit 1; }
done
