"""Small helpers for writing Standard MIDI Files from the scripts in this folder."""
import struct


def vlq(value):
    """A variable-length quantity: 7 bits a byte, most significant first."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def track_chunk(timed_messages):
    """An MTrk chunk from (tick, message bytes) pairs already in time order, ending the track."""
    data = bytearray()
    now = 0
    for tick, message in timed_messages:
        data += vlq(tick - now) + message
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def header_chunk(file_format, track_count, ticks_per_quarter):
    return b"MThd" + struct.pack(">IHHH", 6, file_format, track_count, ticks_per_quarter)
