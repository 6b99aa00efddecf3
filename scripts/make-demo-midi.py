#!/usr/bin/env python3
"""Lays out the demo piece, the opening of a well-known C major prelude in broken chords
(public domain, 1722), as a format 1 Standard MIDI File, from its chord table.

Usage: make-demo-midi.py OUT.mid [--repeat N]
Each bar plays one five-note chord: the lowest two notes held, the upper three broken in
sixteenths, the whole figure twice. --repeat lays the piece out N times in a row (used to make
long pieces for benchmarks)."""
import argparse
import struct

from smf import header_chunk, track_chunk

NAMES = {"C": 0, "C#": 1, "Db": 1, "D": 2, "D#": 3, "Eb": 3, "E": 4, "F": 5, "F#": 6, "Gb": 6,
         "G": 7, "G#": 8, "Ab": 8, "A": 9, "A#": 10, "Bb": 10, "B": 11}


def note(name):
    pitch, octave = name[:-1], int(name[-1])
    return 12 * (octave + 1) + NAMES[pitch]


BARS = [
    "C4 E4 G4 C5 E5", "C4 D4 A4 D5 F5", "B3 D4 G4 D5 F5", "C4 E4 G4 C5 E5",
    "C4 E4 A4 E5 A5", "C4 D4 F#4 A4 D5", "B3 D4 G4 D5 G5", "B3 C4 E4 G4 C5",
    "A3 C4 E4 G4 C5", "D3 A3 D4 F#4 C5", "G3 B3 D4 G4 B4", "G3 Bb3 E4 G4 C#5",
    "F3 A3 D4 A4 D5", "F3 Ab3 D4 F4 B4", "E3 G3 C4 G4 C5", "E3 F3 A3 C4 F4",
    "D3 F3 A3 C4 F4", "G2 D3 G3 B3 F4", "C3 E3 G3 C4 E4",
]
FINAL = "C2 C3 G3 C4 E4 G4 C5"

TPQ = 480
SIXTEENTH = TPQ // 4


def track(events):
    """events: (tick, order, bytes); order puts note-offs before note-ons at one tick."""
    return track_chunk((tick, message) for tick, _, message in sorted(events, key=lambda e: (e[0], e[1])))


def lay_out(repeat):
    notes = []  # (start tick, length ticks, pitch, velocity)
    tick = 0
    for _ in range(repeat):
        for bar in BARS:
            chord = [note(n) for n in bar.split()]
            for half in range(2):
                start = tick + half * 8 * SIXTEENTH
                notes.append((start, 8 * SIXTEENTH, chord[0], 62))
                notes.append((start + SIXTEENTH, 7 * SIXTEENTH, chord[1], 58))
                for i, pitch in enumerate(chord[2:] * 2):
                    velocity = 70 if i % 3 == 0 else 60
                    notes.append((start + (2 + i) * SIXTEENTH, SIXTEENTH, pitch, velocity))
            tick += 16 * SIXTEENTH
    for pitch in (note(n) for n in FINAL.split()):
        notes.append((tick, 4 * TPQ, pitch, 66))
    return notes, tick + 4 * TPQ


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    notes, end = lay_out(args.repeat)
    tempo = [(0, 0, b"\xff\x51\x03" + struct.pack(">I", 60_000_000 // 72)[1:]),
             (0, 0, b"\xff\x58\x04\x04\x02\x18\x08")]
    piano = [(0, 1, b"\xc0\x00")]  # program change: acoustic grand
    for start, length, pitch, velocity in notes:
        piano.append((start, 2, bytes([0x90, pitch, velocity])))
        piano.append((start + length, 1, bytes([0x80, pitch, 0])))
    # Sustain pedal down for the final chord, up at the end.
    piano.append((end - 4 * TPQ, 3, b"\xb0\x40\x7f"))
    piano.append((end, 3, b"\xb0\x40\x00"))

    header = header_chunk(1, 2, TPQ)
    with open(args.out, "wb") as f:
        f.write(header + track(tempo) + track(piano))


if __name__ == "__main__":
    main()
