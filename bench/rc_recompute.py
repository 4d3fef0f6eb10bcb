#!/usr/bin/env python3
"""Re-computes the rate control of a logged run from its rules alone and compares.

Reads the rate log of a run (log_flags 4, "rate.log" in the debug directory) and
the run's messages (standard error of `pelorix`), and re-computes, picture by
picture, from the inputs the log records:

  * the GOP budget R at each GOP start (R left + bit rate x L / picture rate; the
    header bits the GOP loop charges are the only unlogged term, so R may differ
    by a few hundred bits),
  * the frame target T (R x Xt over the remaining weighted complexities, with the
    start-value rules for untouched complexities),
  * the picture target after the minimum and the VBV clamps (thresholds from the
    logged vbv_delay),
  * the complexity X = mean quantisation error / K x bits after each picture,
  * the virtual-buffer fullness: d at picture start from the type's last end
    fullness and the clamps' corrections; d at the end from d0 + bits -
    target x (MB - 1) / MB + stuffing.

Frame pictures, constant bit rate, default parameter set (720-wide pictures),
no fade restarts (a "Fade candidate" renews the complexities and is not modelled).
With --start-mend it also models the start-value mend of the encoder (types not
yet coded start from the last end fullness, never coarser than their start value
nor finer than a reference quantiser of 4; one second attempt of the first
picture, logged as "Restart"); without it, those pictures are reported as
departures.

usage: rc_recompute.py RATE_LOG MESSAGES --rate BITS [--N 12 --M 3 --mbs 1620]
"""
import argparse
import re
import statistics
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("rate_log")
    ap.add_argument("messages")
    ap.add_argument("--rate", type=float, required=True)
    ap.add_argument("--fr", type=float, default=25.0)
    ap.add_argument("--N", type=int, default=12)
    ap.add_argument("--M", type=int, default=3)
    ap.add_argument("--mbs", type=int, default=1620)
    ap.add_argument("--start-mend", action="store_true")
    a = ap.parse_args()

    br, fr, N, M, MB = a.rate, a.fr, a.N, a.M, a.mbs
    Xi_num, Xp_num, Xb_num, X_div, d0_num, d0_B, K = 160.0, 60.0, 30.0, 115.0, 10.0, 1.4, 1.1
    tmin = int(br / (fr * 8.0))
    delta = int(br / 300.0)

    gop_R = [int(m.group(1)) for m in re.finditer(r"Initial GOP Bits (-?\d+)", open(a.messages).read())]
    lines = [l.rstrip("\n") for l in open(a.rate_log) if not re.search(r"RC1|EOB|NONCODED", l)]

    # Start values.
    X = [0.0, Xi_num * br / X_div, Xp_num * br / X_div, Xb_num * br / X_div]
    base = 8e6 * d0_num / (31.0 * fr)
    d0 = [0.0, base, base, d0_B * base]
    coded = set()

    worst = {"R": 0.0, "T": 0, "t": 0, "X": 0.0, "d0": 0.0, "dend": 0.0}
    departures = []
    q_by_type = {1: [], 2: [], 3: []}

    gop = -1
    R = None
    counts = None
    pic = -1
    i = 0
    pending_T = None
    cur_type = None
    target = None
    bits_before = None
    stuffing = 0
    R_log_prev = None

    def gop_start(g, R_left):
        first = g == 0
        L = N - M + 1 if first else N
        G = br * L / fr
        np0 = (M + L - 1) // M - 1 if first else L // M - 1
        nb0 = L - 1 - np0
        # rc_init_gop (activity_quant 0: k = 0.7, m = 1.2).
        if X[1] < 0.7 * X[2]:
            X[1] = 1.2 * X[2]
        if X[1] == Xi_num * br / X_div:
            X[1] = (5.333333333333333 * X[3] + 2.6666666666666665 * X[2]) * 0.5
        return int(R_left + G), [1.0, float(np0), float(nb0)]

    while i < len(lines):
        l = lines[i]
        m = re.match(r"R=(-?\d+) T=(-?\d+) div=", l)
        if m:
            R_log = int(m.group(1))
            # A GOP starts when R jumps up by about a GOP's budget.
            if R is None or (R_log_prev is not None and R_log > R_log_prev + br * (N - M) / fr * 0.5):
                gop += 1
                R_left = 0 if R is None else R
                R, counts = gop_start(gop, R_left)
                if gop < len(gop_R):
                    worst["R"] = max(worst["R"], abs(gop_R[gop] - R))
                R = R_log if gop >= len(gop_R) else gop_R[gop]  # continue from the logged value (header bits)
            R_log_prev = R_log
            pending_T = int(m.group(2))
            # Type of the picture: the next "picture" line.
            j = i + 1
            while j < len(lines) and not lines[j].startswith("picture "):
                j += 1
            tm = re.match(r"picture (\d+) \((\d+)\)", lines[j])
            cur_type = int(tm.group(2))
            # rc_target_bits.
            nI, nP, nB = (max(c, 0.0) for c in counts)
            if X[2] == Xp_num * br / X_div:
                XP = 2.0 * X[3]
            else:
                XP = X[2]
                if X[3] == Xb_num * br / X_div:
                    X[3] = 0.5 * X[2] - 1.0
            Xt = X[1] if cur_type == 1 else (XP if cur_type == 2 else X[3])
            D = (nI * X[1] + nP * XP + nB * X[3]) / Xt
            T = int(R / D)
            if 2.0 * X[3] == X[2]:
                X[2] = 60.0 * br / 115.0
            worst["T"] = max(worst["T"], abs(T - pending_T))
            if T != pending_T:
                departures.append(f"picture {pic + 1}: T {T} (log {pending_T})")
            pic += 1
            i += 1
            continue
        m = re.match(r"picture (\d+) \((\d+)\), d=(-?[\d.]+) t=(-?\d+), .*Thr (-?\d+) - (-?\d+), vbv_delay=(\d+)", l)
        if m:
            t = cur_type
            d0_log = float(m.group(3))
            thr_lo, thr_hi = int(m.group(5)), int(m.group(6))
            target = max(pending_T, tmin)
            corr = 0.0
            if target < thr_hi + delta:
                corr = target - thr_hi - delta
                target = thr_hi + delta
            elif target > thr_lo - delta:
                corr = delta  # compatibility bit value 8 (the default word 255)
                target = thr_lo - delta
            if int(m.group(4)) != target:
                departures.append(f"picture {pic}: target {target} (log {m.group(4)})")
            worst["t"] = max(worst["t"], abs(int(m.group(4)) - target))
            err = abs(d0_log - d0[t])
            worst["d0"] = max(worst["d0"], err)
            if err > 0.02:
                departures.append(f"picture {pic}: start fullness {d0[t]:.2f} (log {d0_log:.2f})")
                d0[t] = d0_log
            d0[t] += corr
            stuffing = 0
            bits_before = None
            i += 1
            continue
        m = re.match(r"Restart: (\d+) bits for t=(\d+), d0=([\d.]+) -> ([\d.]+)", l)
        if m:
            if a.start_mend:
                d0[cur_type] = float(m.group(4))
            else:
                departures.append(f"picture {pic}: coded a second time from fullness {m.group(4)} (start-value mend)")
                d0[cur_type] = float(m.group(4))
            i += 1
            continue
        m = re.match(r"bits (\d+) vbv_del", l)
        if m and bits_before is None:
            bits_before = int(m.group(1))
        m = re.match(r"PicAdjust d=\s*(-?[\d.]+), t=(-?\d+), R=(-?\d+), X\[(\d)\]=([\d.]+) Q=([\d.]+), avgQ=([\d.]+), count=(\d+)", l)
        if m:
            t = cur_type
            B = int(m.group(8))
            stuffing = B - (bits_before if bits_before is not None else B)
            d_end = d0[t] + (bits_before if bits_before is not None else B) - target * (MB - 1) / MB + stuffing
            d_end = max(d_end, 0.0)
            d_log = float(m.group(1))
            worst["dend"] = max(worst["dend"], abs(d_end - d_log) / max(1.0, abs(d_log)) if d_log else abs(d_end))
            R -= B
            if abs(R - int(m.group(3))) > 0:
                departures.append(f"picture {pic}: R {R} (log {m.group(3)})")
                R = int(m.group(3))
            avgQ = float(m.group(7))
            Q = avgQ / K if t in (2, 3) else avgQ
            Xr = Q * B
            X_log = float(m.group(5))
            worst["X"] = max(worst["X"], abs(Xr - X_log) / X_log)
            X[t] = X_log
            d0[t] = d_log
            coded.add(t)
            if a.start_mend:
                # Quantisers work with the average rate: 0.9977 x the rate above 2 Mbit/s
                # (compatibility bit value 2 of the default word).
                avg = br * 0.9977 if br > 2e6 else br
                floor_d = 4.0 * (2.0 * int(avg) / fr) / 31.0
                for u in (1, 2, 3):
                    if u not in coded:
                        proposed = max(d_log * (d0_B if u == 3 else 1.0) / (d0_B if t == 3 else 1.0), floor_d)
                        d0[u] = min(d0[u], proposed)
            counts[{1: 0, 2: 1, 3: 2}[t]] -= 1
            q_by_type[t].append(avgQ)
            i += 1
            continue
        i += 1

    print(f"pictures {pic + 1}, GOPs {gop + 1}")
    print(f"largest differences: GOP budget R {worst['R']:.0f} bits (header bits are not logged), "
          f"frame target T {worst['T']} bits, picture target {worst['t']} bits, "
          f"complexity X {100 * worst['X']:.3f} % (mean error logged to 0.01), "
          f"start fullness {worst['d0']:.2f} bits, end fullness {100 * worst['dend']:.3f} %")
    for t, name in ((1, "I"), (2, "P"), (3, "B")):
        if q_by_type[t]:
            print(f"mean quantisation error {name}: {statistics.mean(q_by_type[t]):.3f} over {len(q_by_type[t])} pictures")
    if departures:
        print(f"{len(departures)} departures:")
        for d in departures[:40]:
            print("  " + d)
    else:
        print("no departures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
