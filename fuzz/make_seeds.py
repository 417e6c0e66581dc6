#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/) for module_fuzz.

Each seed is a short script in the target's input format: a mode byte, a
header, then operations. Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Table indices (see fuzz_target.cpp).
CAP = {1: 0, 17: 1, 64: 2, 1024: 3, 4096: 4, 16384: 5}
RATE_44100, RATE_48000, RATE_0 = 0, 1, 3
INT_0, INT_1, INT_2, INT_MINUS1, INT_17, INT_1024, INT_65537 = 0, 1, 2, 4, 5, 6, 7
F_0, F_HALF, F_ONE, F_MHALF, F_12, F_25, F_01, F_M1, F_BIG, F_MBIG, F_INF, F_MINF, F_NAN, F_DENORM = range(14)
K_PIN, K_1, K_2 = 0, 4, 5            # kind table: 0..3 pin status, 4 kind 1, 5 kind 2
S_STATIC, S_ONE_OFF, S_STREAMING = 0, 1, 2
T_NOW, T_NEAR, T_U16, T_LATE, T_FAR, T_FARLATE, T_BEFORE_WRAP, T_AFTER_WRAP = range(8)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def module_header(cap, clock=None, near_wrap=None, pins=9, null_callback=False):
    head = bytes([0, 1 if null_callback else 0, CAP[cap]])
    head += bytes([0]) + u32(clock) if near_wrap is None else bytes([200, near_wrap])
    return head + bytes([pins])


def framework_header(cap, clock, pin_specs, auto_dup, pins):
    return (bytes([1, CAP[cap], 0]) + u32(clock) + bytes([len(pin_specs)]) + bytes(pin_specs) +
            bytes([1 if auto_dup else 0, pins]))


def time(mode, arg=0):
    if mode in (T_NEAR, T_FAR, T_FARLATE, T_BEFORE_WRAP, T_AFTER_WRAP):
        return bytes([mode, arg])
    if mode in (T_U16, T_LATE):
        return bytes([mode]) + u16(arg)
    return bytes([mode])


def event(op, t, kind, status, value, pin):
    return bytes([op]) + t + bytes([kind, 0, status, value, pin])


def m_event(t, kind, status, value, pin, null=False):
    return event(5, t, kind, status, value, pin) + bytes([0 if null else 1])


def block(mode, frames_arg=b"", offset=0, cutoff=F_HALF, cutoff2=F_HALF, q=F_0, q2=F_0, pattern=0, op=15):
    return bytes([op, mode]) + frames_arg + u16(offset) + bytes([cutoff, cutoff2, q, q2, pattern])


def full(**kw):
    return block(4, **kw)


def frames_u16(n, **kw):
    return block(3, u16(n), **kw)


seeds = {
    "module-basic": module_header(1024, clock=1000) + bytes([1, RATE_44100, 2, INT_1024, 0]) +
        full(cutoff=F_HALF, q=F_HALF) +
        m_event(time(T_NEAR, 10), K_PIN, S_STREAMING, INT_0, 1) +
        frames_u16(64, offset=3, cutoff=F_ONE, q=F_ONE, pattern=3) +
        m_event(time(T_NEAR, 5), K_PIN, S_STATIC, INT_1, 7) +
        m_event(time(T_NEAR, 5), K_PIN, S_ONE_OFF, INT_2, 8) +
        full(cutoff=F_25, q=F_M1) + full() + bytes([9, 4, 0, 0, 0, 0]),
    "module-wrap": module_header(4096, near_wrap=20) + bytes([1, RATE_48000, 0]) +
        m_event(time(T_AFTER_WRAP, 30), K_PIN, S_STREAMING, INT_0, 0) +
        m_event(time(T_BEFORE_WRAP, 3), K_2, S_STATIC, INT_65537, 0) +
        m_event(time(T_LATE, 100), K_PIN, S_STATIC, INT_0, 0) +
        frames_u16(100) + frames_u16(100) + bytes([8]) + full(cutoff=F_INF, q=F_BIG) +
        bytes([11, 1, 3, 8]) + full(cutoff=F_NAN, q=F_MBIG),
    "module-odd-blocks": module_header(64, clock=0) + bytes([0]) +
        block(0) + block(1, offset=63) + block(2, offset=5) + block(5, u16(33), offset=1) +
        block(6, u32(5)) + block(7, bytes([63])) +
        m_event(time(T_FAR, 0), K_PIN, S_STREAMING, INT_0, 1) + block(6, u32(5)) + bytes([9]),
    "module-sleep": module_header(1024, clock=500) + bytes([2, INT_17, 0]) +
        m_event(time(T_NEAR, 100), K_PIN, S_STATIC, INT_0, 0) + full() + full() + full() +
        m_event(time(T_FAR, 1), K_PIN, S_STREAMING, INT_0, 1) + full(),
    "module-deferred": module_header(1024, clock=77) + bytes([0]) +
        bytes([13]) + time(T_NEAR, 20) + bytes([2]) +
        bytes([13]) + time(T_NEAR, 40) + bytes([0]) +
        bytes([13]) + time(T_FAR, 0) + bytes([1]) +
        bytes([7]) + time(T_NEAR, 30) + bytes([K_1, 0, S_STATIC, INT_0, 2, 1]) +
        full(q=F_NAN) + bytes([12, 12, 0]) + full(),
    "module-queries": module_header(17, clock=5, pins=3) + bytes([3, 1, INT_0, INT_0, 1]) +
        bytes([4, 0, 10, 1, 1]) + bytes([4, 200]) + u32(-1) + bytes([1, 0]) +
        bytes([10, 0, INT_0, INT_0, F_0]) + bytes([10, 250]) + u32(77) + bytes([INT_0, INT_0, F_0]) +
        m_event(time(T_NOW), K_PIN, S_STREAMING, INT_0, 200, null=True) + bytes([0]) + full(),
    "module-null-callback": module_header(64, clock=12345, null_callback=True) + bytes([0]) +
        m_event(time(T_NEAR, 3), K_PIN, S_STREAMING, INT_0, 0) + full() + full(),
    "framework-every-datatype": framework_header(1024, 100, [0x80, 1, 0x82, 3, 0x84, 0x85, 0x06, 7, 8, 0x85, 5, 0x00],
                                                 True, 20) + bytes([0]) +
        b"".join(event(2, time(T_NEAR, i), K_PIN, S_ONE_OFF if i % 3 == 0 else S_STREAMING, INT_65537 if i % 2 else INT_MINUS1, i)
                 for i in range(20)) +
        event(2, time(T_NEAR, 7), K_2, S_STATIC, INT_65537, 0) + block(4, op=11) + block(0, op=11),
    "framework-deferred": framework_header(64, 0xFFFFFFF0, [0x85, 0x86, 5], True, 6) + bytes([0]) +
        bytes([4]) + time(T_NEAR, 3) + bytes([0]) + bytes([4]) + time(T_NEAR, 9) + bytes([1]) +
        bytes([4]) + time(T_NEAR, 12) + bytes([2]) + bytes([4]) + time(T_FAR, 0) + bytes([0]) +
        bytes([6, 1, 2, 5]) + block(4, op=11) + bytes([1, 2, 0]) + block(4, op=11),
    "framework-no-pins": framework_header(17, 0, [], False, 0) + bytes([0]) +
        event(2, time(T_NOW), K_PIN, S_STREAMING, INT_0, 0) + block(1, op=11) + block(6, u32(1), op=11),
}

out = os.path.join(HERE, "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
