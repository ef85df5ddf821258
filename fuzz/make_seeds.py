#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the protocol's worked examples and a full
readout's traffic. Run from anywhere; writes fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DIGITS = "0123456789ABCDEF"


def record(sequence, data):
    """A line record: ':' count sequence data check CR LF, every field low digit first."""
    count = 2 * len(data)
    text = ":" + DIGITS[count & 15] + DIGITS[count >> 4]
    for shift in (0, 4, 8, 12):
        text += DIGITS[(sequence >> shift) & 15]
    for b in data:
        text += DIGITS[b & 15] + DIGITS[b >> 4]
    s = sum(text.encode()) & 0xFF
    text += DIGITS[(s >> 4) ^ (s & 15)]
    return text.encode() + b"\r\n"


def write(target, name, content):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)


IMAGE_GROUPS = [14, 15, 13, 15, 15, 15, 15, 47, 12, 9, 9, 9, 9, 9, 9, 15, 12, 12, 12, 8]
ECHO_A = b"\x1bA\r\n"
ECHO_M = b"\x1bM\r\n"

# parseLineRecord: first byte is the room.
write("fuzz_line_record", "example1", bytes([32]) + record(0x0123, [0x12, 0xAB, 0x05]))
write("fuzz_line_record", "example2", bytes([16]) + record(1, list(range(16))))
write("fuzz_line_record", "empty22", bytes([0]) + record(22, []))
write("fuzz_line_record", "empty0", bytes([2]) + record(0, []))

# readBlock: capacity, first sequence, table length, table, then replies (0x80|count, seq, data).
def block_seed(capacity, first, table, records):
    out = bytes([capacity, first, len(table)]) + bytes(table)
    for seq, data in records:
        out += bytes([0x80 | len(data), seq]) + bytes(data)
    return out + bytes([0x80, 0])

write("fuzz_block_reader", "groups_3_20",
      block_seed(23, 0, [3, 20], [(0, [1, 2, 3]), (1, list(range(16))), (2, [4, 5, 6, 7])]))
write("fuzz_block_reader", "overflow",
      block_seed(20, 0, [3, 20], [(0, [1, 2, 3]), (1, list(range(16))), (2, [4, 5, 6, 7])]))
write("fuzz_block_reader", "two_full", block_seed(32, 0, [32], [(0, [9] * 16), (1, [8] * 16)]))

# The readout: replies cut at 0xFF (the data never holds 0xFF here).
image = bytes((i * 7) % 251 for i in range(274))
replies = [ECHO_A, ECHO_M]
offset = 0
sequence = 0
for g in IMAGE_GROUPS:
    while g > 0:
        n = min(16, g)
        replies.append(record(sequence, image[offset:offset + n]))
        offset += n
        g -= n
        sequence += 1
replies.append(record(sequence, []))
write("fuzz_readout", "full", b"\xff".join(replies))
write("fuzz_readout", "busy_then_full", b"\xff".join([b"\x1bK\r\n"] + replies))
write("fuzz_readout", "extra_record", b"\xff".join(replies[:-1] + [record(22, [1, 2, 3])]))

# Settings values.
config = struct.pack("<hhhhBBBBI", 10, 20, 410, 420, 1, 1, 2, 0x58, 0x473F3FFE) + bytes(28)
write("fuzz_config_load", "full", config)
write("fuzz_config_load", "twelve", config[:12])
write("fuzz_config_load", "too_long", config + b"\0")

# Selection words of the worked examples.
for word in (0, 0x473F3FFE, 0x01010008, 0x010F0008, 0x01200008, 0x070F0070, 0x220F0100,
             0x20010400, 0x02010004, 0xF0010400):
    write("fuzz_estimate", "w%08x" % word, struct.pack("<I", word))

# Command lines, arguments separated by NUL.
for name, args in {
    "plan": ["plan", "0x473F3FFE"],
    "show": ["show", "--image-hex", "00" * 274],
    "read": ["read", "--port", "/dev/ttyUSB0", "--baud", "57600", "--format", "json"],
    "watch": ["watch", "--simulate", "--interval", "1.5", "--count", "3", "--log", "x.csv"],
    "ports": ["ports", "--format", "json"],
}.items():
    write("fuzz_cli_arguments", name, b"\0".join(a.encode() for a in args))
for name, args in {
    "paced": ["--baud", "9600", "--framing", "7E1", "--timeout", "5"],
    "faults": ["--busy", "3", "--bad-check-record", "9", "--extra-record", "--seed=7"],
}.items():
    write("fuzz_sim_arguments", name, b"\0".join(a.encode() for a in args))

# secretFromFileBytes: a secret file as Notepad, PowerShell 5.1 and cmd write it.
SECRET = "gr\u00fc\u00dfe \u20ac \U0001f50b"
write("fuzz_secret_file", "utf8", SECRET.encode() + b"\n")
write("fuzz_secret_file", "notepad", b"\xef\xbb\xbf" + SECRET.encode() + b"\r\n")
write("fuzz_secret_file", "powershell", b"\xff\xfe" + (SECRET + "\r\n").encode("utf-16-le"))
write("fuzz_secret_file", "bigendian", b"\xfe\xff" + (SECRET + "\r\n").encode("utf-16-be"))
write("fuzz_secret_file", "cmd", b"pw \r\nsecond line\n")
