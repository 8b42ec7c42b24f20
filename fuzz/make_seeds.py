#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a short, readable scenario encoded the way the targets decode
their input (fuzz_input.h: FuzzInput); the fuzzer grows the corpus from them.
Run it again after changing how a target reads its input:
    python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# FuzzInput::edgy's table, in order.
EDGES = [0, 1, -1, 2, 7, 8, 9, 15, 16, 17, 31, 55, 56, 63, 64, 111, 112, 126, 127, 128,
         199, 200, 254, 255, 256, 257, 511, 512, 999, 1000, 1023, 1024, 1025, 8191, 8999,
         9000, 9001, 9255, 9256, 32767, 32768, 65535, 65536, -2, -8, -9000, -9001, -201,
         -200, 2**31 - 1, -2**31, 2**31 - 2, -2**31 + 1]
TYPES = ["X", "Y", "M", "SM", "S", "T", "C", "D", "SD", "TV", "CV", "32CV", "D_bit", "d",
         "sm", ""]
TEXT_CHARS = "0123456789 +-.xXoOabcdefABCDEF\t,"


def edgy(v):
    if v in EDGES:
        return bytes([EDGES.index(v)])
    if 0 <= v < 300:
        return bytes([128, v & 0xFF, v >> 8])
    return bytes([224]) + struct.pack("<i", v)


def u8(v):
    return bytes([v & 0xFF])


def u16(v):
    return struct.pack("<H", v)


def flag(b):
    return u8(1 if b else 0)


def blob(data):
    return u16(len(data)) + bytes(data)


def regtype(name):
    return u8(TYPES.index(name))


def text(s):
    out = u8(len(s))
    for c in s:
        if c in TEXT_CHARS:
            out += u8(TEXT_CHARS.index(c))
        else:
            out += u8(200) + u16(ord(c))
    return out


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- replies -------------------------------------------------------------------
# maxFrameWords, retryLimit, multiStation, stationNo, entry, variable, image
# seed, cache seeds, then one reply mode (and its bytes) per step.
READ, ONCE, WRITE = 0, 1, 2
R_EMPTY, R_RAW, R_SOUND, R_LATE, R_LENGTH, R_FLIP, R_LOWER = 0, 1, 2, 3, 5, 6, 7
# From 0xF0 on a reply mode first sets a driver word (fuzz_input.h: pokeDriverWord).
R_POKE = 0xF0
# pokeDriverWord's words and values, in order.
FAIL_COUNT, JOB_FRAMES, JOB_FRAMES_DONE, READ_CYCLE_DONE, RETRY_LIMIT = range(5)
EXTREMES = [-2**31, -1, 0, 1, 2**31 - 1]


def poke(which, value):
    return u8(which) + u8(EXTREMES.index(value))


def replies_seed(var_type, address, count, entry=READ, multi=False, station=1, retry=2,
                 data=b"", id1=0, cache=(), steps=()):
    out = edgy(16) + flag(False) + u8(retry) + u8(0 if multi else 1) + edgy(1)
    out += u8(entry) + flag(True) + u8(id1 + 1) + edgy(id1) + u8(200)
    out += regtype(var_type) + edgy(address) + edgy(count) + edgy(station) + blob(data)
    out += u8(0x5A) + u8(len(cache))
    for type_index, index, value in cache:
        out += u8(type_index) + flag(True) + u16(index) + blob(value)
    for mode, payload in steps:
        out += u8(mode) + payload
    return out


write("replies", "d_read_two_words", replies_seed("D", 100, 2, steps=[(R_SOUND, blob(b"34127856"))]))
write("replies", "m_read_bytes", replies_seed("M", 16, 2, steps=[(R_SOUND, blob(b"A501"))]))
write("replies", "x_read_odd_address", replies_seed("X", 13, 1, steps=[(R_SOUND, blob(b"80"))]))
write("replies", "cv32_multi_station",
      replies_seed("32CV", 0, 2, multi=True, station=2,
                   cache=[(11, 0, b"\x01\x02"), (11, 5, b"")],
                   steps=[(R_SOUND, blob(b"78563412"))]))
write("replies", "m_multi_station",
      replies_seed("M", 8, 1, multi=True, station=1, cache=[(2, 8, b"\xff")],
                   steps=[(R_SOUND, blob(b"0F"))]))
write("replies", "cv_lower_case_data", replies_seed("CV", 0, 1, steps=[(R_SOUND, blob(b"abcd"))]))
write("replies", "d_write_ack",
      replies_seed("D", 10, 1, entry=WRITE, data=b"\x34\x12", steps=[(R_SOUND, blob(b""))]))
write("replies", "m_force_ack",
      replies_seed("M", 100, 1, entry=WRITE, data=b"\x01", steps=[(R_SOUND, blob(b""))]))
write("replies", "d_bit_once_read",
      replies_seed("D_bit", 35, 2, entry=ONCE, steps=[(R_SOUND, blob(b"FFFF"))]))
write("replies", "y_once_read_blocks",
      replies_seed("Y", 3, 300, entry=ONCE, steps=[(R_SOUND, blob(b"0102"))] * 4))
write("replies", "retries_then_abandon",
      replies_seed("D", 0, 1, id1=5, retry=2,
                   steps=[(R_EMPTY, b""), (R_LENGTH, u8(5) + blob(b"1234")),
                          (R_FLIP, blob(b"1234") + u16(3) + u8(1)), (R_SOUND, blob(b"1234"))]))
write("replies", "lower_case_checksum", replies_seed("TV", 5, 2, steps=[(R_LOWER, blob(b""))]))
write("replies", "raw_reply", replies_seed("SD", 0, 1, steps=[(R_RAW, blob(b"\x06015100AB12\x03FF"))]))
write("replies", "sd_end_of_area", replies_seed("SD", 250, 16, steps=[(R_SOUND, blob(b"1" * 64))]))
# Block 1 of a once-read abandoned at its first failure; its late reply then
# answers block 2, and is taken.
write("replies", "late_reply_next_block",
      replies_seed("Y", 0, 300, entry=ONCE, retry=0,
                   steps=[(R_EMPTY, b""), (R_LATE, blob(b"0102")), (R_SOUND, blob(b""))]))
# failCount INT_MAX abandons at once; retryLimit INT_MIN counts as 0;
# jobFrames INT_MAX keeps a good reply from settling the job, so the frame is
# offered again; readCycleDone -1.
write("replies", "driver_words_extremes",
      replies_seed("D", 0, 2, retry=3,
                   steps=[(R_POKE | R_EMPTY, poke(FAIL_COUNT, 2**31 - 1)),
                          (R_POKE | R_EMPTY, poke(RETRY_LIMIT, -2**31)),
                          (R_POKE | R_SOUND, poke(JOB_FRAMES, 2**31 - 1) + blob(b"12345678")),
                          (R_POKE | R_SOUND, poke(READ_CYCLE_DONE, -1) + blob(b"")),
                          (R_POKE | R_LENGTH, poke(FAIL_COUNT, -1) + u8(5) + blob(b""))]))
write("replies", "multi_station_300", replies_seed("D", 5, 1, multi=True, station=300,
                                                   steps=[(R_SOUND, blob(b"1234"))]))
write("replies", "multi_station_256_once_read",
      replies_seed("M", 8, 16, entry=ONCE, multi=True, station=256, steps=[(R_SOUND, blob(b""))]))

# ---- export_sequences ------------------------------------------------------------
# Operations: one selector byte each (see the switch in fuzz_export_sequences.cpp).
OP_WORD, OP_BIND, OP_READVAR, OP_WRITEVAR, OP_ONCE, OP_REBUILD, OP_GET, OP_SET, OP_CALLBACK, \
    OP_DATACOM, OP_EXCHANGE, OP_POKE, OP_NESTED = range(13)
WORD_MAXFRAME, WORD_RETRY, WORD_MULTI, WORD_WRITEMODE, WORD_STATION = range(5)
# Reply choices of an exchange (low four bits): 9 = the model's answer unchanged;
# 0x70 set in the byte: a driver word is set between ComCommunication and DataCom.
X_NONE, X_RAW, X_CHOPPED, X_APPENDED, X_CHANGED, X_LATE, X_MODEL = 0, 1, 2, 3, 4, 5, 9
X_POKE = 0x70
# Exports a callback calls (nestedCall in fuzz_export_sequences.cpp).
N_WRITE, N_SET, N_ONCE, N_REBUILD, N_COMCOMMUNICATION, N_DATACOM, N_GET, N_WORD = range(8)


def var(var_type, address, count, data=b"", id1=0, id2=0, station=1):
    where = flag(True) if station == 1 else flag(False) + edgy(station)
    return (flag(True) + u8(id1 + 1) + flag(True) + u8(id2) + u8(200) + regtype(var_type) +
            edgy(address) + edgy(count) + where + blob(data))


def items(*entries):
    out = u8(len(entries))
    for var_type, address, count in entries:
        out += regtype(var_type) + edgy(address) + edgy(count) + text("")
    return out


def exchange(rounds, replies=()):
    # Reply choice per exchange: 9 = the model's answer unchanged.
    out = u8(OP_EXCHANGE) + u8(rounds - 1)
    for i in range(rounds):
        out += replies[i] if i < len(replies) else u8(9)
    return out


def word(which, value):
    return u8(OP_WORD) + edgy(value) + u8(which)


def get(var_type, address, count, station=1):
    return u8(OP_GET) + regtype(var_type) + edgy(address) + edgy(station) + blob(b"") + edgy(count)


def setdata(var_type, address, count, data, station=1, op=OP_SET):
    return u8(op) + regtype(var_type) + edgy(address) + edgy(station) + blob(data) + edgy(count)


def pokeop(which, value):
    return u8(OP_POKE) + poke(which, value)


write("export_sequences", "screen_cycle",
      u8(OP_REBUILD) + items(("D", 0, 10), ("M", 0, 16), ("32CV", 0, 4)) + exchange(8) +
      get("D", 0, 10) + get("M", 0, 16) + get("32CV", 0, 4))
write("export_sequences", "host_writes",
      setdata("D", 100, 2, b"\x34\x12\x78\x56") + setdata("M", 5, 3, b"\x01\x00\x01") +
      exchange(6) + get("D", 100, 2))
write("export_sequences", "image_only_writes",
      word(WORD_WRITEMODE, 0) + setdata("D", 8990, 20, b"\x01" * 40) + get("D", 8990, 20))
write("export_sequences", "write_queue_limit",
      u8(OP_WRITEVAR) + var("D", 5, 1, b"\x01\x00", id1=1, id2=2) + flag(False) + u16(1099) +
      exchange(3))
write("export_sequences", "once_reads",
      u8(OP_ONCE) + var("Y", 3, 5) + u8(OP_ONCE) + var("D_bit", 35, 2) +
      u8(OP_ONCE) + var("M", 0, 9000) + exchange(12))
write("export_sequences", "multi_station",
      word(WORD_MULTI, 1) + u8(OP_READVAR) + var("D", 5, 1) + exchange(2) +
      get("D", 5, 1, station=2) + setdata("32CV", 0, 4, b"\x78\x56\x34\x12" * 2, station=2) +
      exchange(4))
write("export_sequences", "faulty_link",
      word(WORD_RETRY, 1) + u8(OP_REBUILD) + items(("X", 0, 300)) +
      exchange(6, [u8(0), u8(2) + u16(0), u8(3) + blob(b"\x03"), u8(4) + u16(1) + u8(0x41),
                   u8(1) + blob(b"\x06\x03"), u8(9)]))
write("export_sequences", "odd_settings",
      word(WORD_MAXFRAME, 0) + word(WORD_STATION, 256) + u8(OP_REBUILD) +
      items(("D", 0, 2**31 - 1), ("SM", -9000, 300)) + exchange(4) + word(WORD_MAXFRAME, 1025) +
      exchange(4) + u8(OP_BIND) + u8(0) + exchange(1) + u8(OP_BIND) + u8(200) + exchange(2))
# Late replies: a write's reply lost, then taken as the reply to its retry; a
# write abandoned at once (retryLimit 0) whose ack answers the next write; a
# read of D0 abandoned, whose late reply lands on the read of D100.
write("export_sequences", "late_reply_shift",
      setdata("D", 100, 1, b"\x01\x00") + setdata("D", 200, 1, b"\x02\x00") +
      setdata("D", 300, 1, b"\x03\x00") + exchange(2, [u8(X_NONE), u8(X_LATE)]) +
      word(WORD_RETRY, 0) + exchange(2, [u8(X_NONE), u8(X_LATE)]) +
      u8(OP_REBUILD) + items(("D", 0, 2), ("D", 100, 2)) +
      exchange(3, [u8(X_NONE), u8(X_LATE), u8(X_MODEL)]) + get("D", 100, 2))
# The driver's words and retryLimit at their extremes, between calls and
# between ComCommunication and DataCom, with a read list that always has a
# frame: failCount INT_MAX abandons at once, retryLimit INT_MIN counts as 0,
# jobFrames INT_MAX and jobFramesDone -1 keep a good reply from settling.
write("export_sequences", "driver_words_extremes",
      u8(OP_REBUILD) + items(("D", 0, 4)) + setdata("D", 10, 3, b"\x01\x00\x02\x00\x03\x00") +
      pokeop(FAIL_COUNT, 2**31 - 1) + exchange(1, [u8(X_NONE)]) +
      pokeop(RETRY_LIMIT, -2**31) + pokeop(FAIL_COUNT, -2**31) +
      exchange(1, [u8(X_CHOPPED) + u16(0)]) + pokeop(RETRY_LIMIT, 2**31 - 1) +
      exchange(3, [u8(X_POKE | X_NONE) + poke(FAIL_COUNT, 2**31 - 1),
                   u8(X_POKE | X_MODEL) + poke(JOB_FRAMES, 2**31 - 1),
                   u8(X_POKE | X_MODEL) + poke(JOB_FRAMES_DONE, -1)]) +
      pokeop(READ_CYCLE_DONE, -2**31) + pokeop(JOB_FRAMES, -2**31) +
      setdata("D", 20, 1, b"\x04\x00") + exchange(4))
# Callbacks that call exports, one a report: a further write, ComCommunication
# and DataCom (which do nothing there), a host write, a once-read, a read list
# rebuilt.
write("export_sequences", "callback_calls_exports",
      u8(OP_NESTED) + flag(True) + setdata("D", 100, 1, b"\x05\x00") +
      exchange(1) + u8(N_WRITE) + var("M", 100, 1, b"\x01", id1=3, id2=1) +
      exchange(1) + u8(N_COMCOMMUNICATION) + setdata("D", 100, 1, b"\x06\x00") +
      exchange(1) + u8(N_DATACOM) + flag(False) + blob(b"\x06") + setdata("M", 100, 1, b"\x01") +
      exchange(1) + setdata("SD", 5, 1, b"\x07\x00", op=N_SET) +
      exchange(1) + u8(N_ONCE) + var("D", 100, 1, id1=4) +
      exchange(1) + u8(N_REBUILD) + items(("D", 100, 1)) + exchange(3))
# Multi-station with stations the link cannot address: no frame, reported as
# failed; host reads give zeros; nothing enters the station cache.
write("export_sequences", "stations_out_of_range",
      word(WORD_MULTI, 1) + u8(OP_WRITEVAR) + var("D", 5, 1, b"\x01\x00", id1=1, station=300) +
      flag(True) + u8(OP_ONCE) + var("M", 0, 16, id1=2, station=256) +
      setdata("D", 100, 1, b"\x09\x00", station=300) + setdata("D", 100, 1, b"\x0a\x00", station=2) +
      exchange(3) + get("D", 100, 1, station=300) + get("M", 0, 8, station=-1) +
      get("D", 100, 1, station=2) + u8(OP_READVAR) + var("D", 0, 4, station=2**31 - 1) + exchange(2))
# A full queue: the last copy refused, then a SetRegisterData refused whole,
# reported at the next ComCommunication.
write("export_sequences", "queue_full_refusals",
      u8(OP_WRITEVAR) + var("D", 7, 1, b"\x01\x00", id1=6, id2=1) + flag(False) + u16(1024) +
      setdata("D", 300, 2, b"\x11\x00\x22\x00") + exchange(2))

# ---- address_tools ---------------------------------------------------------------
STR2INT, CHECK, COPY = 0, 1, 2


def addr_text(s):
    return u8(2) + text(s)


write("address_tools", "string_to_int",
      regtype("X") + u8(STR2INT) + addr_text("17") + regtype("SM") + u8(STR2INT) +
      addr_text("9000") + regtype("32CV") + u8(STR2INT) + addr_text("abc"))
write("address_tools", "check",
      regtype("32CV") + u8(CHECK) + addr_text("199") + edgy(1) + flag(True) + u8(1) +
      flag(True) + u8(1) + regtype("D") + u8(CHECK) + addr_text("1 0") + edgy(0) + flag(True) +
      u8(0) + flag(True) + u8(1) + regtype("X") + u8(CHECK) + addr_text("") + edgy(0) +
      flag(True) + u8(1) + flag(True) + u8(1))
write("address_tools", "series",
      regtype("S") + u8(COPY) + edgy(990) + edgy(3) + edgy(5) + flag(True) + u8(0) +
      regtype("SD") + u8(COPY) + edgy(250) + edgy(2) + edgy(5) + flag(True) + u8(1) +
      regtype("X") + u8(COPY) + edgy(8) + edgy(2) + edgy(8) + flag(True) + u8(1) +
      regtype("T") + u8(COPY) + edgy(0) + edgy(-2**31) + edgy(-1) + flag(True) + u8(2))
