#!/usr/bin/python3
"""Cross-checks our MIDI file reader (through its dump tool) against mido on real files.

For each file, mido's raw messages are turned into the events our reader promises: per track, a
note-off or velocity-0 note-on ends the earliest sounding note of its channel and key (an ending
with nothing sounding is dropped), a note never ended lasts until its track's end-of-track event,
and other channel messages pass through. Times come from mido's own tick-to-seconds conversion.
Compared per file: the counts of note-ons, note-offs and other channel messages, the time of the
last event (within a microsecond), and every event's bytes and time. Exits 1 on any difference.

usage: midi-crosscheck.py DUMP_TOOL FILE[.gz]...
"""
import collections
import gzip
import io
import os
import subprocess
import sys
import tempfile

import mido

TOLERANCE = 1e-6
OTHER_TYPES = {"polytouch", "control_change", "program_change", "aftertouch", "pitchwheel"}


def tick_seconds(midi):
    """Absolute tick -> seconds, from mido's merged playback order and its tempo handling."""
    seconds_at = {0: 0.0}
    tick, seconds = 0, 0.0
    for by_ticks, by_seconds in zip(mido.merge_tracks(midi.tracks), midi):
        tick += by_ticks.time
        seconds += by_seconds.time
        seconds_at.setdefault(tick, seconds)
    return seconds_at


def expected_events(midi):
    seconds_at = tick_seconds(midi)
    events = []  # (tick, bytes)
    for track in midi.tracks:
        tick = 0
        sounding = collections.defaultdict(collections.deque)  # (channel, key) -> note-off slots
        for msg in track:
            tick += msg.time
            if msg.type == "end_of_track":
                break
            if msg.type == "note_on" and msg.velocity > 0:
                events.append([tick, (0x90 | msg.channel, msg.note, msg.velocity)])
                off = [tick, (0x80 | msg.channel, msg.note, 0)]
                events.append(off)
                sounding[(msg.channel, msg.note)].append(off)
            elif msg.type in ("note_on", "note_off"):
                queue = sounding[(msg.channel, msg.note)]
                if queue:
                    queue.popleft()[0] = tick
            elif msg.type in OTHER_TYPES:
                raw = msg.bytes()
                events.append([tick, tuple(raw + [0] * (3 - len(raw)))])
        for queue in sounding.values():
            for off in queue:
                off[0] = tick
    return [(seconds_at[tick], data) for tick, data in events]


def our_events(dump_tool, path):
    out = subprocess.run([dump_tool, path], check=True, capture_output=True, text=True).stdout
    events = []
    for line in out.splitlines():
        seconds, *data = line.split()
        events.append((float(seconds), tuple(int(b) for b in data)))
    return events


def summary(events):
    counts = collections.Counter(
        "noteOn" if data[0] & 0xF0 == 0x90 else "noteOff" if data[0] & 0xF0 == 0x80 else "other" for _, data in events)
    last = max((seconds for seconds, _ in events), default=0.0)
    return counts["noteOn"], counts["noteOff"], counts["other"], last


def check(dump_tool, path):
    """Returns a list of differences (empty when the readers agree), or None when skipped."""
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    midi = mido.MidiFile(file=io.BytesIO(data))
    if midi.type == 2:
        print(f"SKIP {path}: format 2 tracks are not synchronous, mido gives them no common time line")
        return None
    if midi.ticks_per_beat <= 0:
        print(f"SKIP {path}: SMPTE division, which mido does not convert to seconds")
        return None
    with tempfile.NamedTemporaryFile(suffix=".mid") as plain:
        plain.write(data)
        plain.flush()
        ours = our_events(dump_tool, plain.name)
    theirs = expected_events(midi)

    problems = []
    (on, off, other, last), (eon, eoff, eother, elast) = summary(ours), summary(theirs)
    print(f"{os.path.basename(path)}: ours {on}/{off}/{other} last {last:.6f}s, "
          f"mido {eon}/{eoff}/{eother} last {elast:.6f}s (note-ons/note-offs/other)")
    if (on, off, other) != (eon, eoff, eother):
        problems.append(f"counts differ: ours {(on, off, other)}, mido {(eon, eoff, eother)}")
    if abs(last - elast) > TOLERANCE:
        problems.append(f"last event at {last!r} s, mido {elast!r} s")
    if len(ours) == len(theirs):
        for (s1, d1), (s2, d2) in zip(sorted(ours, key=lambda e: (e[1], e[0])), sorted(theirs, key=lambda e: (e[1], e[0]))):
            if d1 != d2 or abs(s1 - s2) > TOLERANCE:
                problems.append(f"first differing event: ours {d1} at {s1!r} s, mido {d2} at {s2!r} s")
                break
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    dump_tool, paths = argv[1], argv[2:]
    failed = compared = 0
    for path in paths:
        if not os.path.exists(path):
            print(f"FAIL {path}: missing (scripts/install-deps installs the packages that ship it)")
            failed += 1
            continue
        problems = check(dump_tool, path)
        if problems is None:
            continue
        compared += 1
        for problem in problems:
            print(f"FAIL {path}: {problem}")
        failed += bool(problems)
    print(f"{compared - failed} passed, {failed} failed")
    return 1 if failed or not compared else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
