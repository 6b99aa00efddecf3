#!/usr/bin/env python3
"""Writes a dense, loud test piece: eight-note chords at full velocity, struck every quarter
second over the keyboard's middle, with the sustain pedal down. Used to measure how loud a
piano gets at 0 dB gain and to check that plug-in chatter stays off standard output.

Usage: make-dense-midi.py OUT.mid [--seconds 60]"""
import argparse

from smf import header_chunk, track_chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    tpq = 480  # 120 bpm: a quarter note is 0.5 s, an eighth 0.25 s
    events = [(0, b"\xb0\x40\x7f")]
    chords = [[36, 43, 48, 52, 55, 60, 64, 67], [41, 48, 53, 57, 60, 65, 69, 72],
              [43, 50, 55, 59, 62, 67, 71, 74], [38, 45, 50, 53, 57, 62, 65, 69]]
    strikes = args.seconds * 4
    for i in range(strikes):
        tick = i * tpq // 2
        chord = chords[(i // 4) % len(chords)]
        for pitch in chord:
            events.append((tick + tpq // 2 - 1, bytes([0x80, pitch, 0])))
            events.append((tick, bytes([0x90, pitch, 127])))
    end = strikes * tpq // 2
    events.append((end, b"\xb0\x40\x00"))
    events.sort(key=lambda e: e[0])
    with open(args.out, "wb") as f:
        f.write(header_chunk(0, 1, tpq) + track_chunk(events))


if __name__ == "__main__":
    main()
