#!/usr/bin/env python3
"""Builds the synthesised spectral tables of the profiles library.

Writes profiles/spectral_tables_generated.cpp (or checks it with --check).

The built-in sensors, light sources, films and papers are described by a handful of
measured facts each: where a curve peaks and how high, what it reads at the ends of
the range, where its other maxima lie, how its channel sums compare. This script makes
smooth, physically shaped curves that honour every one of those facts exactly:

* Every curve is a weighted sum of smooth components: Gaussian and split-Gaussian
  bands (emission lines, phosphors, dye absorptions, sensor channels), exponential
  ultraviolet tails, Lorentzian wings, constants and smoothstep tapers.
* The component shapes (centres, widths) are fixed by hand per curve; the weights of
  as many components as there are pinned values are solved from a small linear
  system, so the curve passes exactly through every pinned value.
* Values are rounded to the decimals of the recorded facts, the pinned samples are
  set to their literal values, and every fact (and the physical sanity conditions:
  non-negative emission and densities, maxima where stated and nowhere else, ends
  falling off towards the range limits) is asserted again on the rounded numbers.
  The paper models are also run through the density fit of the print model, and
  their derived maximum density is asserted to stay well above 1.5.

Standard-library Python 3 only; the output is deterministic.
"""

import argparse
import math
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = os.path.join(ROOT, "profiles", "spectral_tables_generated.cpp")
# The reference tables (CIE observer, status A) are read from the hand-transcribed file.
FIXED_TABLES = os.path.join(ROOT, "profiles", "spectral_tables.cpp")

GRID = [360 + 10 * i for i in range(44)]     # the 44-sample curve grid, nm
CAMERA_GRID = [400 + 10 * i for i in range(33)]  # camera records, 400..720 nm


def idx(nm):
    assert (nm - 360) % 10 == 0 and 360 <= nm <= 790, nm
    return (nm - 360) // 10


# ----------------------------------------------------------------------------------------
# Shapes


def gauss(x, mu, sigma):
    return math.exp(-0.5 * ((x - mu) / sigma) ** 2)


def split_gauss(x, mu, sigma_left, sigma_right):
    """A band with different widths on either side of its peak (value 1 at mu)."""
    return gauss(x, mu, sigma_left if x < mu else sigma_right)


def smoothstep(e0, e1, x):
    t = min(1.0, max(0.0, (x - e0) / (e1 - e0)))
    return t * t * (3.0 - 2.0 * t)


def lorentz(x, mu, width):
    return 1.0 / (1.0 + ((x - mu) / width) ** 2)


def on_grid(f, grid=GRID):
    return [f(x) for x in grid]


def const(v, grid=GRID):
    return [v] * len(grid)


def add(*curves):
    return [sum(vals) for vals in zip(*curves)]


def scale(c, k):
    return [k * v for v in c]


def mul(a, b):
    return [x * y for x, y in zip(a, b)]


def solve_linear(a, b):
    """Gaussian elimination with partial pivoting for a small square system."""
    n = len(b)
    m = [list(map(float, row)) + [float(v)] for row, v in zip(a, b)]
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(m[r][col]))
        if abs(m[piv][col]) < 1e-14:
            raise ValueError("singular component system")
        m[col], m[piv] = m[piv], m[col]
        for r in range(n):
            if r != col:
                f = m[r][col] / m[col][col]
                for c in range(col, n + 1):
                    m[r][c] -= f * m[col][c]
    return [m[i][n] / m[i][i] for i in range(n)]


def fit(free, pins, fixed=None, grid=GRID):
    """fixed + sum(w_k * free_k), with the weights chosen so that the curve passes
    exactly through every pin (nm, value). As many free components as pins."""
    assert len(free) == len(pins), (len(free), len(pins))
    base = fixed if fixed is not None else const(0.0, grid)
    pos = [grid.index(nm) for nm, _ in pins]
    a = [[comp[p] for comp in free] for p in pos]
    b = [v - base[p] for (_, v), p in zip(pins, pos)]
    w = solve_linear(a, b)
    out = list(base)
    for wk, comp in zip(w, free):
        out = [o + wk * c for o, c in zip(out, comp)]
    for (nm, v), p in zip(pins, pos):
        assert abs(out[p] - v) < 1e-9, (nm, out[p], v)
    return out, w


# ----------------------------------------------------------------------------------------
# Rounding and checks


def round_to(v, decimals):
    r = round(v, decimals)
    return 0.0 if r == 0 else r


def finish(values, decimals, pins=(), grid=GRID):
    """Rounds to `decimals` and sets every pinned sample to its literal value."""
    out = [round_to(v, decimals) for v in values]
    for nm, v in pins:
        p = grid.index(nm)
        assert abs(values[p] - v) < 1e-9, (nm, values[p], v)
        out[p] = v
    return out


class CheckError(Exception):
    pass


# Context printed to stderr when a check fails (set around the checks of one curve).
DEBUG = []


def check(cond, what):
    if not cond:
        for item in DEBUG:
            print(item, file=sys.stderr)
        raise CheckError(what)


def argmax_nm(c, grid=GRID):
    best = max(c)
    return grid[c.index(best)]


def local_maxima(c, grid=GRID):
    """Interior local maxima as (first nm, last nm) of each run of equal values that is
    higher than both neighbours. The end samples are never counted."""
    out = []
    i = 1
    n = len(c)
    while i < n - 1:
        j = i
        while j + 1 < n and c[j + 1] == c[i]:
            j += 1
        if j < n - 1 and c[i - 1] < c[i] and c[j + 1] < c[j]:
            out.append((grid[i], grid[j]))
        i = j + 1
    return out


def maxima_list(c, grid=GRID):
    """Local maxima as nm for single samples and (first, last) for plateaus."""
    return [a if a == b else (a, b) for a, b in local_maxima(c, grid)]


def monotone(c, lo_nm, hi_nm, rising, grid=GRID):
    a, b = grid.index(lo_nm), grid.index(hi_nm)
    seg = c[a:b + 1]
    if rising:
        return all(y >= x for x, y in zip(seg, seg[1:]))
    return all(y <= x for x, y in zip(seg, seg[1:]))


def value(c, nm, grid=GRID):
    return c[grid.index(nm)]


# ----------------------------------------------------------------------------------------
# Reference data needed for the paper checks (the same definitions as the engine's)


def read_fixed_table(name):
    """The numbers of one table of profiles/spectral_tables.cpp, in order."""
    with open(FIXED_TABLES, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"const double " + re.escape(name) + r"\[[^=]*=\s*\{(.*?)\};", text, re.S)
    if not m:
        raise SystemExit("table %s not found in %s" % (name, FIXED_TABLES))
    body = re.sub(r"//[^\n]*", "", m.group(1))
    return [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?", body)]


def read_cie():
    flat = read_fixed_table("xyz1931_5nm")
    assert len(flat) == 243
    return [tuple(flat[3 * i:3 * i + 3]) for i in range(81)]


def status_a_log():
    tables = {k: read_fixed_table("statusA%sLogTable" % k.capitalize())
              for k in ("red", "green", "blue")}
    assert all(len(t) == 44 for t in tables.values())
    return tables


def cie_color_match_curves(table):
    """x-bar, y-bar, z-bar on the 44-sample grid, each scaled to sum 1."""
    curves = []
    for ch in range(3):
        t = [row[ch] for row in table]
        c = [0.0] * 44
        c[2] = (t[0] + 0.5 * t[1]) / 1.5
        c[42] = (t[80] + 0.5 * t[79]) / 1.5
        for i in range(3, 42):
            k = 2 * i - 4
            c[i] = (t[k] + 0.5 * t[k - 1] + 0.5 * t[k + 1]) / 3.0
        s = sum(c)
        curves.append([v / s for v in c])
    return curves


XYZ_TO_PROPHOTO_GREEN = (-0.5445989, 1.5081673, 0.0205351)


def black_body(kelvin):
    c1, c2 = 3.74183e-16, 0.014388
    vals = []
    for nm in GRID:
        lm = nm * 1e-9
        vals.append(c1 * lm ** -5 / (math.exp(c2 / (lm * kelvin)) - 1.0))
    m = max(vals)
    return [v / m for v in vals]


def status_a_density(transmittance, illum, responses):
    out = []
    for resp in responses:
        num = sum(t * l * r for t, l, r in zip(transmittance, illum, resp))
        den = sum(l * r for l, r in zip(illum, resp))
        out.append(-math.log10(num / den))
    return out


def paper_dmax(dyes, layer_end_densities, cmf):
    """Maximum density of a paper model as the print model derives it: the status A
    densities of a grid of dye mixtures are fitted to the dye amounts, the densities
    of the fully exposed paper become amounts, and the print's ProPhoto green under a
    5000 K viewing light gives D-max = -log10(G)."""
    illum = black_body(2856)
    status = status_a_log()
    responses = [[10.0 ** v for v in status[k]] for k in ("red", "green", "blue")]
    steps = [0.5 * i for i in range(7)]
    dtd = [[0.0] * 3 for _ in range(3)]
    dta = [[0.0] * 3 for _ in range(3)]
    for a in steps:
        for b in steps:
            for c in steps:
                dens = [a * dc + b * dm + c * dy for dc, dm, dy in zip(*dyes)]
                t = [10.0 ** -d for d in dens]
                row = status_a_density(t, illum, responses)
                amt = (a, b, c)
                for i in range(3):
                    for j in range(3):
                        dtd[i][j] += row[i] * row[j]
                        dta[i][j] += row[i] * amt[j]
    # X = (D^T D)^-1 D^T A, column by column.
    x = [[0.0] * 3 for _ in range(3)]
    for k in range(3):
        col = solve_linear(dtd, [dta[i][k] for i in range(3)])
        for i in range(3):
            x[i][k] = col[i]
    r, g, b = layer_end_densities
    amounts = [r * x[0][k] + g * x[1][k] + b * x[2][k] for k in range(3)]
    viewing = black_body(5000)
    dens = [max(0.0, amounts[0] * dc + amounts[1] * dm + amounts[2] * dy)
            for dc, dm, dy in zip(*dyes)]
    refl = [10.0 ** -d * v for d, v in zip(dens, viewing)]
    xyz = [sum(s * w for s, w in zip(refl, cm)) for cm in cmf]
    green = sum(m * v for m, v in zip(XYZ_TO_PROPHOTO_GREEN, xyz))
    return -math.log10(green), amounts


# ----------------------------------------------------------------------------------------
# Typical colour-negative dye sets


def uv_tail(tau, start=360):
    return on_grid(lambda x: math.exp(-(x - start) / tau))


def professional_dyes():
    """Three 44-sample densities, three decimals: cyan, magenta, yellow."""
    # Cyan: ultraviolet absorption falling to the dye's minimum at 470 nm (value 0.013,
    # reached with zero slope from both sides), then the main band, flat-topped over
    # 680-690 nm, with a weak green-side absorption and a long red tail.
    pins = [(360, 0.36), (680, 0.999), (690, 0.999), (790, 0.192)]
    rise = on_grid(lambda x: smoothstep(470, 495, x))
    cyan, w = fit([on_grid(lambda x: (max(0.0, 470 - x) / 110.0) ** 2),
                   mul(rise, on_grid(lambda x: gauss(x, 685, 55))),
                   mul(rise, on_grid(lambda x: gauss(x, 590, 55))),
                   mul(rise, on_grid(lambda x: gauss(x, 760, 45)))], pins, fixed=const(0.013))
    check(min(w) > 0, "pro cyan weights %s" % w)
    cyan = finish(cyan, 3, pins)
    check(maxima_list(cyan) == [(680, 690)], "pro cyan plateau %s" % maxima_list(cyan))
    check(max(cyan) == 0.999 and value(cyan, 670) < 0.999 and value(cyan, 700) < 0.999, "pro cyan top")
    check(min(cyan) == 0.013 and cyan.index(0.013) == idx(470), "pro cyan minimum at 470")
    check(monotone(cyan, 360, 470, False) and monotone(cyan, 470, 680, True)
          and monotone(cyan, 690, 790, False), "pro cyan shape")

    # Magenta: the main band at 540 nm, a small negative baseline over 360-450 nm (the
    # reference's zero lies slightly above the clear support there), a weak red tail.
    pins = [(360, -0.02), (540, 1.001), (790, 0.016)]
    magenta, w = fit([on_grid(lambda x: -(1.0 - smoothstep(420, 480, x))),
                      on_grid(lambda x: split_gauss(x, 540, 27, 42)),
                      on_grid(lambda x: smoothstep(560, 700, x))], pins)
    magenta = finish(magenta, 3, pins)
    check(argmax_nm(magenta) == 540 and max(magenta) == 1.001, "pro magenta peak")
    check(all(v < 0 for v in magenta[idx(360):idx(450) + 1]), "pro magenta negatives 360-450")
    check(all(v >= 0 for v in magenta[idx(460):]), "pro magenta positive from 460")
    check(maxima_list(magenta) == [540], "pro magenta maxima %s" % maxima_list(magenta))

    # Yellow: the band at 450 nm, a trace of ultraviolet absorption, a shallow negative
    # dip over 650-720 nm and a tiny positive far-red baseline.
    pins = [(360, 0.01), (450, 0.999), (790, 0.003)]
    dip = on_grid(lambda x: -0.0125 * gauss(x, 685, 24))
    yellow, w = fit([uv_tail(30),
                     on_grid(lambda x: split_gauss(x, 450, 30, 33)),
                     const(1.0)], pins, fixed=dip)
    yellow = finish(yellow, 3, pins)
    check(argmax_nm(yellow) == 450 and max(yellow) == 0.999, "pro yellow peak")
    negs = [GRID[i] for i, v in enumerate(yellow) if v < 0]
    check(negs == list(range(650, 721, 10)), "pro yellow negatives %s" % negs)
    check(maxima_list(yellow)[:1] == [450], "pro yellow maxima %s" % maxima_list(yellow))
    return [cyan, magenta, yellow]


def consumer_dyes():
    """44 rows of (cyan, magenta, yellow), six decimals."""
    pins_c = [(360, 0.23855), (700, 0.995), (790, 0.33)]
    cyan, _ = fit([uv_tail(30),
                   on_grid(lambda x: split_gauss(x, 700, 72, 66)),
                   on_grid(lambda x: smoothstep(700, 790, x))], pins_c,
                  fixed=on_grid(lambda x: 0.05 * gauss(x, 450, 45)))
    cyan = finish(cyan, 6, pins_c)
    check(argmax_nm(cyan) == 700 and max(cyan) == 0.995, "consumer cyan peak")
    check(maxima_list(cyan) == [700], "consumer cyan maxima %s" % maxima_list(cyan))
    check(min(cyan) > 0, "consumer cyan positive")

    pins_m = [(360, 0.048406), (550, 0.995), (790, 0.01)]
    magenta, _ = fit([uv_tail(35),
                      on_grid(lambda x: split_gauss(x, 550, 32, 40)),
                      on_grid(lambda x: smoothstep(600, 720, x))], pins_m,
                     fixed=on_grid(lambda x: 0.09 * gauss(x, 430, 30)))
    magenta = finish(magenta, 6, pins_m)
    check(argmax_nm(magenta) == 550 and max(magenta) == 0.995, "consumer magenta peak")
    check(min(magenta) > 0, "consumer magenta positive")

    pins_y = [(360, 0.33764), (450, 1.0)]
    cut = on_grid(lambda x: 1.0 - smoothstep(560, 650, x))
    yellow, _ = fit([mul(uv_tail(25), cut),
                     mul(on_grid(lambda x: split_gauss(x, 450, 36, 30)), cut)], pins_y)
    yellow = finish(yellow, 6, pins_y)
    check(argmax_nm(yellow) == 450 and max(yellow) == 1.0, "consumer yellow peak")
    check(all(v == 0 for v in yellow[idx(650):]), "consumer yellow zero from 650")
    check(all(v > 0 for v in yellow[:idx(560) + 1]) and min(yellow) >= 0, "consumer yellow sign")
    check(maxima_list(yellow) == [450], "consumer yellow maxima %s" % maxima_list(yellow))
    return [list(r) for r in zip(cyan, magenta, yellow)]


# ----------------------------------------------------------------------------------------
# Camera sensitivities


def extend_camera_channel(m):
    """A 33-sample record channel (400..720 nm) continued to the 44-sample grid along the
    slope of its last two samples at each end and cut off at 0."""
    out = [0.0] * 44
    for k in range(4):
        out[k] = max(0.0, m[0] - (4 - k) * (m[1] - m[0]))
    for k in range(33):
        out[4 + k] = m[k]
    for k in range(1, 8):
        out[36 + k] = max(0.0, m[32] + k * (m[32] - m[31]))
    return out


def sensor_channels(p, grid):
    """Relative red, green and blue sensitivities of a colour-filter-array sensor behind
    an infrared-cut filter. p: peak wavelengths (r, g, b), sum ratios green/red and
    green/blue, and the filter's cut-off."""
    cut_lo, cut_hi = p.get("ir_cut", (640, 715))
    ir = lambda x: 1.0 - 0.97 * smoothstep(cut_lo, cut_hi, x)
    r0, g0, b0 = p["peaks"]
    red = lambda x: ir(x) * (split_gauss(x, r0, 26, 34) + 0.07 * gauss(x, 445, 22)
                             + 0.05 * gauss(x, 530, 30))
    green = lambda x: ir(x) * (split_gauss(x, g0, 37, 40) + 0.05 * gauss(x, 640, 30))
    blue = lambda x: ir(x) * (split_gauss(x, b0, 30, 36) + 0.04 * gauss(x, 620, 30))
    return [on_grid(f, grid) for f in (red, green, blue)]


# Records 6, 16, 22 and 28 are read by the catalogue (Canon, Nikon, Pentax, Sony and
# Fuji); their peaks and sum ratios are fixed. The other records are further cameras of
# the same kind, with peaks and ratios spread over the usual range.
USED_CAMERA_RECORDS = {
    6: {"peaks": (600, 510, 460), "ratio_gr": 2.18, "ratio_gb": 1.55},
    16: {"peaks": (590, 530, 450), "ratio_gr": 2.31, "ratio_gb": 1.70},
    22: {"peaks": (590, 530, 470), "ratio_gr": 2.42, "ratio_gb": 1.62},
    28: {"peaks": (590, 530, 460), "ratio_gr": 2.25, "ratio_gb": 1.66},
}
IPHONE = {"peaks": (600, 530, 470), "ratio_gr": 2.12, "ratio_gb": 1.58}


def _frac(i, k):
    """Deterministic spread in [0, 1) (fractional parts of multiples of irrationals)."""
    return ((i + 1) * (math.sqrt(2.0) + k * math.sqrt(3.0))) % 1.0


def camera_params(i):
    if i in USED_CAMERA_RECORDS:
        return USED_CAMERA_RECORDS[i]
    return {"peaks": (590 + 10 * int(_frac(i, 0) * 3), 510 + 10 * int(_frac(i, 1) * 3),
                      450 + 10 * int(_frac(i, 2) * 3)),
            "ratio_gr": round(2.05 + 0.4 * _frac(i, 3), 2),
            "ratio_gb": round(1.45 + 0.3 * _frac(i, 4), 2)}


def balance_channels(chans, p, extend):
    """Scales red and blue so that the channel sums (of the 44-sample curves) have the
    given ratios to green; green peaks at 1."""
    red, green, blue = chans
    green = scale(green, 1.0 / max(green))
    s = lambda c: sum(extend(c))
    red = scale(red, s(green) / s(red) / p["ratio_gr"])
    blue = scale(blue, s(green) / s(blue) / p["ratio_gb"])
    return [red, green, blue]


def check_sensor(curves44, p, what):
    sums = [sum(c) for c in curves44]
    for c, peak, name in zip(curves44, p["peaks"], "RGB"):
        check(argmax_nm(c) == peak and c.count(max(c)) == 1,
              "%s %s peak %d != %d" % (what, name, argmax_nm(c), peak))
        check(min(c) >= 0, "%s %s negative" % (what, name))
    check(sums[1] > sums[0] and sums[1] > sums[2], "%s green sum largest" % what)
    check(2.0 <= sums[1] / sums[0] <= 2.5, "%s green/red %f" % (what, sums[1] / sums[0]))


def camera_records():
    records = []
    for i in range(29):
        p = camera_params(i)
        chans = balance_channels(sensor_channels(p, CAMERA_GRID), p, extend_camera_channel)
        chans = [finish(c, 5, grid=CAMERA_GRID) for c in chans]
        for c in chans:
            # Both ends of the record must fall away from the middle so that the
            # extension towards 360 and 790 nm decreases.
            check(c[1] >= c[0] and c[32] <= c[31], "camera record %d ends" % i)
        check_sensor([extend_camera_channel(c) for c in chans], p, "camera record %d" % i)
        records.append(chans)
    return records


def iphone_sensitivities():
    chans = balance_channels(sensor_channels(IPHONE, GRID), IPHONE, lambda c: c)
    chans = [finish(c, 5) for c in chans]
    check_sensor(chans, IPHONE, "iPhone")
    return chans


# ----------------------------------------------------------------------------------------
# Light sources


def band(mu, sl, sr):
    return on_grid(lambda x: split_gauss(x, mu, sl, sr))


def wing(mu, width):
    return on_grid(lambda x: lorentz(x, mu, width))


def taper(lo=(360, 395), hi=(735, 790)):
    """1 over the middle of the range, falling smoothly to exactly 0 at 360 and 790 nm:
    the emission of these lights is negligible at the ends of the range."""
    return on_grid(lambda x: smoothstep(lo[0], lo[1], x) * (1.0 - smoothstep(hi[0], hi[1], x)))


def phosphor_led(blue_nm, blue_peak, phosphors, pins_extra=(), blue_width=(10, 13)):
    """A phosphor-converted white LED: a narrow blue pump and broad phosphor bands,
    tapered to 0 at both ends. phosphors: (nm, left width, right width, weight); a weight
    of None is solved from the pin of that band's peak in pins_extra."""
    t = taper()
    free = [mul(t, band(blue_nm, *blue_width))]
    fixed = const(0.0)
    for nm, sl, sr, wgt in phosphors:
        b = mul(t, band(nm, sl, sr))
        if wgt is None:
            free.append(b)
        else:
            fixed = add(fixed, scale(b, wgt))
    pins = [(blue_nm, blue_peak)] + list(pins_extra)
    curve, w = fit(free, pins, fixed=fixed)
    check(min(w) > 0, "LED weights %s" % w)
    return curve, pins


def check_light(c, what, ends, largest, maxima):
    check(min(c) >= 0, "%s negative" % what)
    check(c[0] == ends[0] and c[-1] == ends[1], "%s ends" % what)
    check(argmax_nm(c) == largest[0] and max(c) == largest[1] and c.count(max(c)) == 1,
          "%s largest %d %f" % (what, argmax_nm(c), max(c)))
    got = maxima_list(c)
    check(got == maxima, "%s maxima %s != %s" % (what, got, maxima))
    first = maxima[0] if isinstance(maxima[0], int) else maxima[0][0]
    last = maxima[-1] if isinstance(maxima[-1], int) else maxima[-1][1]
    check(monotone(c, 360, first, True) and monotone(c, last, 790, False), "%s ends fall" % what)


def light_sources():
    out = {}

    # Negative Supply CRI 95: blue pump at 460 nm, green and red phosphors at 550 and
    # 630 nm, with Lorentzian wings giving the small residual emission at both ends.
    pins = [(360, 0.005), (460, 0.788883), (790, 0.02)]
    fixed = add(scale(band(550, 38, 34), 0.50), scale(band(630, 30, 36), 0.56))
    c, w = fit([wing(460, 30), band(460, 10, 12), band(640, 20, 95)], pins, fixed=fixed)
    check(min(w) > 0, "NS95 weights %s" % w)
    c = finish(c, 6, pins)
    check_light(c, "NS95", (0.005, 0.02), (460, 0.788883), [460, 550, 630])
    out["negativeSupplyCri95Spectrum"] = c

    # Negative Supply CRI 99: violet pump at 430 nm, a broad green plateau over 520-540 nm
    # and the strongest emission from a red phosphor at 620 nm.
    pins = [(430, 0.83), (520, 0.86), (530, 0.86), (540, 0.86), (620, 1.0021), (790, 0.045929)]
    t = on_grid(lambda x: smoothstep(360, 400, x))
    flat_top = on_grid(lambda x: math.exp(-0.5 * ((x - 524) / 34.0) ** 4))
    c, w = fit([mul(t, band(430, 11, 14)), mul(t, band(512, 10, 10)), mul(t, flat_top),
                mul(t, band(548, 10, 10)), mul(t, band(620, 30, 40)),
                mul(t, band(650, 30, 110))], pins)
    check(min(w) > 0, "NS99 weights %s" % w)
    c = finish(c, 6, pins + [(360, 0.0)])
    check_light(c, "NS99", (0.0, 0.045929), (620, 1.0021), [430, (520, 540), 620])
    out["negativeSupplyCri99Spectrum"] = c

    # Valoi Easy35 White: blue pump and one broad yellow phosphor.
    c, pins = phosphor_led(450, 0.96946, [(565, 45, 60, 0.55)])
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "Valoi white", (0.0, 0.0), (450, 0.96946), [450, 570])
    out["valoiEasy35WhiteSpectrum"] = c

    # Valoi Easy35 Warm: weaker blue pump, the phosphor emission peaking at 650 nm.
    c, pins = phosphor_led(450, 0.4195, [(650, 75, 50, None), (560, 35, 35, 0.18)],
                           pins_extra=[(650, 0.99542)])
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "Valoi warm", (0.0, 0.0), (650, 0.99542), [450, 650])
    check(value(c, 450) == 0.4195, "Valoi warm blue")
    out["valoiEasy35WarmSpectrum"] = c

    # Skier Sunray Copy Box: cool white LED.
    c, pins = phosphor_led(450, 0.99639, [(555, 40, 60, 0.48)], blue_width=(11, 14))
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "Skier", (0.0, 0.0), (450, 0.99639), [450, 560])
    out["skierSunrayCopyBoxSpectrum"] = c

    # CineStill CS Lite White: blue pump with green and red phosphors.
    c, pins = phosphor_led(450, 0.99576, [(550, 32, 30, 0.58), (630, 28, 40, 0.55)])
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "CS Lite white", (0.0, 0.0), (450, 0.99576), [450, 550, 630])
    out["cinestillCsLiteWhiteSpectrum"] = c

    # CineStill CS Lite Warm: weaker blue, strongest emission at 640 nm.
    c, pins = phosphor_led(450, 0.5236, [(640, 60, 45, None), (550, 30, 30, 0.32)],
                           pins_extra=[(640, 1.0103)])
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "CS Lite warm", (0.0, 0.0), (640, 1.0103), [450, 640])
    check(value(c, 450) == 0.5236, "CS Lite warm blue")
    out["cinestillCsLiteWarmSpectrum"] = c

    # CineStill CS Lite Cool: strong blue and a lower green-yellow phosphor.
    c, pins = phosphor_led(450, 0.99728, [(545, 40, 55, 0.40)])
    c = finish(c, 6, pins + [(360, 0.0), (790, 0.0)])
    check_light(c, "CS Lite cool", (0.0, 0.0), (450, 0.99728), [450, 550])
    out["cinestillCsLiteCoolSpectrum"] = c

    # Low CRI LED: blue pump and one strong yellow phosphor at 580 nm, with residual
    # emission at both ends.
    pins = [(360, 0.01), (450, 0.95298), (580, 0.8829), (790, 0.05)]
    c, w = fit([wing(440, 30), band(450, 10, 13), band(580, 50, 55), band(690, 25, 90)], pins)
    check(min(w) > 0, "low CRI weights %s" % w)
    c = finish(c, 6, pins)
    check_light(c, "Low CRI LED", (0.01, 0.05), (450, 0.95298), [450, 580])
    out["lowCriLedSpectrum"] = c

    # RGB LED screen: three narrow emitters over a flat 0.05 background.
    pins = [(360, 0.05), (460, 1.32737), (530, 1.1198), (630, 1.1735), (790, 0.05)]
    c, w = fit([const(1.0), band(460, 11, 13), band(530, 15, 17), band(630, 11, 15),
                on_grid(lambda x: (x - 360) / 430.0)], pins)
    check(min(w[:4]) > 0, "RGB weights %s" % w)
    c = finish(c, 6, pins)
    check_light(c, "RGB LED", (0.05, 0.05), (460, 1.32737), [460, 530, 630])
    check(value(c, 530) == 1.1198 and value(c, 630) == 1.1735, "RGB peaks")
    out["rgbLedScreenSpectrum"] = c

    # Fluorescent tube: mercury lines at 436, 546 and 578 nm over the broad emission of a
    # phosphor blend with bands at 520, 630 and 650 nm, on a 0.1 background.
    pins = [(360, 0.1), (550, 0.48712), (790, 0.1)]
    fixed = add(scale(band(440, 5, 5), 0.30), scale(band(520, 14, 14), 0.17),
                scale(band(580, 5, 5), 0.20), scale(band(630, 6, 6), 0.20),
                scale(band(650, 6, 6), 0.18), scale(band(560, 70, 60), 0.10))
    c, w = fit([const(1.0), band(548, 5, 5), on_grid(lambda x: (x - 360) / 430.0)], pins,
               fixed=fixed)
    check(w[0] > 0 and w[1] > 0, "fluorescent weights %s" % w)
    c = finish(c, 6, pins)
    check_light(c, "Fluorescent", (0.1, 0.1), (550, 0.48712), [440, 520, 550, 580, 630, 650])
    out["flourescentSpectrum"] = c
    return out


# ----------------------------------------------------------------------------------------
# Film base and mid-scale densities

# Measured facts: (value at 360 nm, (largest at nm, value) or None when the 360 nm value is
# the largest, value at 790 nm). "zero_to" marks a mid-scale density that reads 0 up to
# that wavelength (a densitometer that starts there).
FILMS = [
    # name, base facts, mid-scale facts, shape parameters (mask band centre and width,
    # cyan and magenta amounts at mid-scale, yellow band centre, ...)
    ("kodakProImage100", (1.0, (410, 1.1102), 0.33), (None, (440, 1.9992), 0.8),
     {"mask_nm": 415, "mid_zero_to": 400, "c": 0.6, "m": 0.6, "y_nm": 440}),
    ("kodakEktar100", (0.77, (440, 0.865), 0.2), (1.275, (440, 2.093), 0.8),
     {"mask_nm": 440, "c": 0.6, "m": 0.6, "y_nm": 440}),
    ("kodakAeroColorIV", (0.4, (410, 0.41528), 0.19), (1.1, (440, 1.3124), 0.6),
     {"mask_nm": 415, "mask_width": 60, "c": 0.6, "m": 0.6, "y_nm": 440}),
    ("kodakPortra160", (0.71, (450, 0.821), 0.2), (1.2, (450, 1.795), 0.6),
     {"mask_nm": 450, "c": 0.6, "m": 0.6, "y_nm": 450}),
    ("kodakGold200", (0.9, None, 0.14), (1.1, (450, 1.956), 1.29),
     {"mask_nm": 440, "mask": 0.55, "c": 0.6, "m": 0.45, "y_nm": 450}),
    ("kodakPortra400", (0.77, (440, 0.817), 0.2), (1.55, (450, 1.889), 0.7),
     {"mask_nm": 440, "c": 0.6, "m": 0.6, "y_nm": 450}),
    ("kodakRoyalGold400RC", (2.0, (390, 2.05), 0.21), (2.4, (390, 2.461), 0.55),
     {"mask_nm": 400, "mask_width": 50, "uv_tau": 40, "uv_band": 25, "c": 0.6, "m": 0.6,
      "y": 0.35, "y_nm": 450}),
    ("kodakPortra800", (0.8, (440, 0.9942), 0.25), (1.3, (440, 1.741), 1.1),
     {"mask_nm": 440, "c": 0.6, "m": 0.45, "y_nm": 440}),
    ("kodakUltraMax800", (0.8, (440, 0.995), 0.25), (1.4, (440, 1.742), 1.1),
     {"mask_nm": 440, "c": 0.6, "m": 0.45, "y_nm": 440}),
    ("kodakVision3_50D", (0.69, (440, 0.852), 0.12), (1.0, (440, 1.552), 0.34),
     {"mask_nm": 440, "c": 0.6, "m": 0.6, "y_nm": 440}),
    ("kodakVision3_250D", (1.8, None, 0.09), (2.4, None, 0.97),
     {"mask_nm": 440, "mask": 0.55, "uv_tau": 35, "c": 0.7, "m": 0.7, "y": 0.6,
      "y_nm": 450}),
    ("kodakVision3_500T", (0.3, (440, 0.866), 0.075), (0.4, (440, 1.644), 0.191),
     {"mask_nm": 440, "c": 0.3, "m": 0.45, "y_nm": 440, "cyan_nm": 700,
      "cyan_red_width": 55}),
    ("fujiSuperia100", (0.84, None, 0.17), (1.3, (450, 1.992), 0.8),
     {"mask_nm": 440, "mask": 0.5, "c": 0.6, "m": 0.7, "y_nm": 450}),
    ("fujiRealia100", (0.74, (450, 0.907), 0.19), (1.25, (450, 2.014), 0.55),
     {"mask_nm": 450, "c": 0.6, "m": 0.6, "y_nm": 450}),
    ("fujiSuperia200", (1.0, None, 0.18), (1.35, (450, 1.955), 0.7),
     {"mask_nm": 440, "mask": 0.55, "c": 0.6, "m": 0.65, "y_nm": 450}),
    ("fujiPro400H", (1.8, None, 0.125), (2.4, None, 0.65),
     {"mask_nm": 440, "mask": 0.5, "uv_tau": 35, "c": 0.65, "m": 0.7, "y": 0.55,
      "y_nm": 450}),
    ("fujiSuperia400", (0.89, None, 0.14), (1.3, (450, 1.957), 1.1),
     {"mask_nm": 440, "mask": 0.5, "c": 0.6, "m": 0.6, "y_nm": 450}),
    ("fujiSuperia800", (3.9, None, 0.12), (3.5, None, 0.45),
     {"mask_nm": 440, "mask": 0.5, "uv_tau": 30, "c": 0.6, "m": 0.6, "y": 0.6,
      "y_nm": 450}),
]


def film_base(facts, p):
    """Clear support plus the orange integral mask: ultraviolet absorption of the
    support and emulsion, the mask's blue band and its weaker green band, and a flat
    floor. Weights solved from the measured facts."""
    v360, largest, v790 = facts
    uv = uv_tail(p.get("uv_tau", 30))
    mask_nm = p["mask_nm"]
    mask = add(on_grid(lambda x: gauss(x, mask_nm, p.get("mask_width", 45))),
               scale(band(535, 40, 55), 0.42))
    if largest is None:
        pins = [(360, v360), (790, v790)]
        curve, w = fit([uv, const(1.0)], pins, fixed=scale(mask, p["mask"]))
    else:
        pins = [(360, v360), largest, (790, v790)]
        curve, w = fit([uv, mask, const(1.0)], pins)
    return curve, pins


def film_dyes(p):
    """Negative dye shapes (cyan, magenta, yellow) with their side absorptions."""
    cyan_nm = p.get("cyan_nm", 690)
    cyan = add(band(cyan_nm, 62, p.get("cyan_red_width", 70)),
               on_grid(lambda x: 0.06 * gauss(x, 460, 40)))
    magenta = add(band(p.get("magenta_nm", 550), 30, 40),
                  on_grid(lambda x: 0.12 * gauss(x, 440, 30)))
    yellow = band(p["y_nm"], 27, 30)
    return cyan, magenta, yellow


def film_mid(base, facts, p):
    """Base plus the dyes of a mid-grey exposure: cyan and magenta amounts set per film,
    the yellow amount, an ultraviolet difference and a flat neutral (silver and scatter
    residue) solved from the measured facts."""
    v360, largest, v790 = facts
    cyan, magenta, yellow = film_dyes(p)
    fixed = add(base, scale(cyan, p["c"]), scale(magenta, p["m"]))
    uv = uv_tail(p.get("uv_tau_mid", 22))
    if "mid_zero_to" in p:
        # The measurement starts at mid_zero_to: nothing below it, the full reading from
        # the mask peak on.
        start = p["mid_zero_to"]
        cut = on_grid(lambda x: smoothstep(start, largest[0], x))
        pins = [largest, (790, v790)]
        curve, w = fit([mul(cut, yellow), mul(cut, const(1.0))], pins, fixed=mul(cut, fixed))
    elif largest is not None and largest[0] < 420:
        # The largest reading lies in the ultraviolet, where the emulsion's own
        # absorption adds to the support's: a second, broader ultraviolet band.
        pins = [(360, v360), largest, (790, v790)]
        curve, w = fit([uv, on_grid(lambda x: gauss(x, largest[0], p.get("uv_band", 30))),
                        const(1.0)], pins, fixed=add(fixed, scale(yellow, p["y"])))
    elif largest is None:
        pins = [(360, v360), (790, v790)]
        curve, w = fit([uv, const(1.0)], pins, fixed=add(fixed, scale(yellow, p["y"])))
    else:
        pins = [(360, v360), largest, (790, v790)]
        curve, w = fit([uv, yellow, const(1.0)], pins, fixed=fixed)
    return curve, pins, w


def window_peak_ok(d, lo, hi):
    """The dye difference has a local maximum strictly inside [lo, hi] (grid samples),
    so that the dye estimate's peak search lands inside its window."""
    a, b = idx(lo), idx(hi)
    best = max(range(a, b + 1), key=lambda i: d[i])
    return a <= best <= b and d[best] > d[best - 1] and d[best] > d[best + 1]


def check_film_curve(c, facts, what, zero_to=None):
    v360, largest, v790 = facts
    if zero_to is None:
        check(c[0] == v360, "%s 360" % what)
    else:
        check(all(v == 0 for v in c[:idx(zero_to) + 1]) and c[idx(zero_to) + 1] > 0,
              "%s zero run" % what)
    check(c[-1] == v790, "%s 790" % what)
    if largest is None:
        check(max(c) == c[0] and c.count(c[0]) == 1, "%s largest at 360" % what)
    else:
        check(argmax_nm(c) == largest[0] and max(c) == largest[1] and c.count(max(c)) == 1,
              "%s largest %d" % (what, argmax_nm(c)))
    check(min(c) >= 0, "%s negative" % what)


def film_densities():
    out = {}
    for name, bfacts, mfacts, p in FILMS:
        base, bpins = film_base(bfacts, p)
        mid, mpins, w = film_mid(base, mfacts, p)
        base = finish(base, 5, bpins)
        mid = finish(mid, 5, mpins + ([(nm, 0.0) for nm in range(360, p["mid_zero_to"] + 1, 10)]
                                      if "mid_zero_to" in p else []))
        DEBUG[:] = [name, list(zip(GRID, base, mid)), w]
        check_film_curve(base, bfacts, name + " base")
        check_film_curve(mid, mfacts, name + " mid", p.get("mid_zero_to"))
        d = [m - b for m, b in zip(mid, base)]
        # The dyes add density everywhere the densitometer reads (the ultraviolet end may
        # read low through absorption in the support).
        full_from = mfacts[1][0] if "mid_zero_to" in p else 420
        check(all(v > 0 for v in d[idx(full_from):]), "%s mid below base" % name)
        check(window_peak_ok(d, 680, 720), "%s cyan window" % name)
        check(window_peak_ok(d, 540, 560), "%s magenta window" % name)
        check(window_peak_ok(d, 440, 460), "%s yellow window" % name)
        check(w[-1] >= 0, "%s neutral %f" % (name, w[-1]))
        out[name] = (base, mid)
        DEBUG[:] = []
    return out


# ----------------------------------------------------------------------------------------
# Colour papers

# Layer densities of each paper at the largest log exposure of its D-log E points (red,
# green, blue): the fully exposed paper.
PAPER_END_DENSITIES = {
    "Fujifilm Crystal Archive": (2.86, 2.77, 2.55),
    "Kodak Endura": (2.61, 2.58, 2.50),
    "Kodak Endura (second measurement)": (2.67, 2.67, 2.45),
}


def log_sensitivity(shape, peak_nm, peak_log, measured, blind):
    """log10 of a relative layer sensitivity with the given peak. Over `measured`
    (first, last nm) the values come from the band shape; outside it, where the layer
    is blind, either the constant `blind` or, when `blind` is None, a ramp that keeps
    falling by the last measured step (at least 0.4 per 10 nm)."""
    lo, hi = measured
    top = shape(peak_nm)
    vals = {x: peak_log + math.log10(shape(x) / top) for x in GRID if lo <= x <= hi}
    out = []
    for x in GRID:
        if x in vals:
            out.append(vals[x])
        elif blind is not None:
            out.append(blind)
        else:
            out.append(None)
    if blind is None:
        a, b = idx(lo), idx(hi)
        step_lo = max(0.4, out[a + 1] - out[a])
        step_hi = max(0.4, out[b - 1] - out[b])
        for i in range(a - 1, -1, -1):
            out[i] = out[i + 1] - step_lo
        for i in range(b + 1, 44):
            out[i] = out[i - 1] - step_hi
    return out


def check_log_sensitivity(c, peak_nm, peak_log, blind, what):
    check(argmax_nm(c) == peak_nm and max(c) == peak_log and c.count(max(c)) == 1,
          "%s peak %d" % (what, argmax_nm(c)))
    check(maxima_list(c) == [peak_nm], "%s maxima %s" % (what, maxima_list(c)))
    check(monotone(c, 360, peak_nm, True) and monotone(c, peak_nm, 790, False), "%s shape" % what)
    if blind is not None:
        check(c[0] == blind or c[-1] == blind, "%s blind value" % what)


def paper_dye(shape, peak_nm, uv_to=None):
    """Dye density at unit amount, 1.0 at the absorption peak; uv_to adds the
    ultraviolet absorption of the paper's dyes (and UV absorber), reaching that value
    at 360 and 370 nm."""
    band_curve = on_grid(shape)
    if uv_to is None:
        c = scale(band_curve, 1.0 / value(band_curve, peak_nm))
        pins = [(peak_nm, 1.0)]
    else:
        pins = [(360, uv_to), (370, uv_to), (peak_nm, 1.0)]
        c, w = fit([band_curve, on_grid(lambda x: 1.0 - smoothstep(370, 430, x)),
                    on_grid(lambda x: max(0.0, 1.0 - (x - 360) / 20.0) ** 2)], pins)
        check(w[0] > 0 and w[1] > 0, "paper dye weights %s" % w)
    return finish(c, 4, pins)


def check_paper_dye(c, peak_nm, what, uv=False):
    check(value(c, peak_nm) == 1.0, "%s peak value" % what)
    check(min(c) >= 0, "%s negative" % what)
    visible = c[idx(410):]
    check(max(visible) == 1.0 and visible.count(1.0) == 1, "%s visible peak" % what)
    if uv:
        check(c[0] == 1.4 and c[1] == 1.4 and max(c) == 1.4, "%s ultraviolet" % what)
    else:
        check(argmax_nm(c) == peak_nm, "%s largest" % what)


def paper_curves(cmf):
    out = {}
    fuji_sens = [
        ("fujiCrystalArchiveLogSensitivityR", lambda x: split_gauss(x, 710, 36, 20), 710, 0.42,
         (590, 760)),
        ("fujiCrystalArchiveLogSensitivityG", lambda x: split_gauss(x, 550, 27, 22)
         + 0.04 * gauss(x, 480, 25), 550, 1.7, (460, 630)),
        ("fujiCrystalArchiveLogSensitivityB", lambda x: split_gauss(x, 480, 45, 24)
         + 0.12 * gauss(x, 410, 25), 480, 2.18, (370, 550)),
    ]
    endura_sens = [
        ("kodakEnduraLogSensitivityR", lambda x: split_gauss(x, 700, 38, 24), 700, -0.15,
         (600, 760)),
        ("kodakEnduraLogSensitivityG", lambda x: split_gauss(x, 550, 29, 23)
         + 0.03 * gauss(x, 490, 25), 550, 1.04, (480, 610)),
        ("kodakEnduraLogSensitivityB", lambda x: split_gauss(x, 470, 42, 26)
         + 0.10 * gauss(x, 400, 25), 470, 1.7, (380, 530)),
    ]
    for sens, blind in ((fuji_sens, None), (endura_sens, -8.0)):
        for name, shape, nm, peak, measured in sens:
            c = log_sensitivity(shape, nm, peak, measured, blind)
            c = finish(c, 3, [(nm, peak)])
            check_log_sensitivity(c, nm, peak, blind, name)
            out[name] = c

    out["fujiCrystalArchiveDensityC"] = paper_dye(
        lambda x: split_gauss(x, 640, 62, 58) + 0.07 * gauss(x, 450, 40), 640)
    out["fujiCrystalArchiveDensityM"] = paper_dye(
        lambda x: split_gauss(x, 550, 36, 44) + 0.12 * gauss(x, 435, 30)
        + 0.03 * gauss(x, 650, 40), 550)
    out["fujiCrystalArchiveDensityY"] = paper_dye(
        lambda x: split_gauss(x, 450, 36, 30) + 0.03 * gauss(x, 540, 40), 450)
    out["kodakEnduraDensityC"] = paper_dye(
        lambda x: split_gauss(x, 630, 60, 62) + 0.08 * gauss(x, 450, 40), 630, uv_to=1.4)
    out["kodakEnduraDensityM"] = paper_dye(
        lambda x: split_gauss(x, 550, 36, 42) + 0.13 * gauss(x, 435, 30)
        + 0.03 * gauss(x, 640, 40), 550, uv_to=1.4)
    out["kodakEnduraDensityY"] = paper_dye(
        lambda x: split_gauss(x, 450, 34, 30) + 0.03 * gauss(x, 540, 40), 450, uv_to=1.4)
    for name, nm in (("fujiCrystalArchiveDensityC", 640), ("fujiCrystalArchiveDensityM", 550),
                     ("fujiCrystalArchiveDensityY", 450)):
        check_paper_dye(out[name], nm, name)
    for name, nm in (("kodakEnduraDensityC", 630), ("kodakEnduraDensityM", 550),
                     ("kodakEnduraDensityY", 450)):
        check_paper_dye(out[name], nm, name, uv=True)

    # The derived maximum density must stay well above 1.5 (the grey curve's knots need
    # D-max > 1.5 to stay in increasing order).
    dmax = {}
    for paper, prefix in (("Fujifilm Crystal Archive", "fujiCrystalArchive"),
                          ("Kodak Endura", "kodakEndura"),
                          ("Kodak Endura (second measurement)", "kodakEndura")):
        dyes = [out[prefix + "Density" + k] for k in "CMY"]
        d, amounts = paper_dmax(dyes, PAPER_END_DENSITIES[paper], cmf)
        check(d >= 2.0, "%s D-max %f" % (paper, d))
        dmax[paper] = (d, amounts)
    return out, dmax


# ----------------------------------------------------------------------------------------
# Output


def fmt(v, decimals):
    s = "%.*f" % (decimals, v)
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    if s in ("-0", ""):
        s = "0"
    assert float(s) == round_to(v, decimals) or float(s) == v, (v, s)
    return s


def rows_of(values, decimals, per=8, indent="    "):
    texts = [fmt(v, decimals) for v in values]
    return "\n".join(indent + ", ".join(texts[i:i + per]) + ","
                     for i in range(0, len(texts), per))


class Writer:
    def __init__(self):
        self.parts = []

    def text(self, s):
        self.parts.append(s)

    def curve(self, name, values, decimals, comment):
        assert len(values) == 44, name
        self.parts.append("%s\nconst double %s[SPECTRAL_SAMPLES] = {\n%s\n};\n"
                          % (comment, name, rows_of(values, decimals)))

    def curve_set(self, name, curves, labels, decimals, comment):
        body = []
        for c, label in zip(curves, labels):
            body.append("    {  // %s\n%s\n    }," % (label, rows_of(c, decimals, indent="        ")))
        self.parts.append("%s\nconst double %s[%d][SPECTRAL_SAMPLES] = {\n%s\n};\n"
                          % (comment, name, len(curves), "\n".join(body)))


CAMERA_NAMES = {6: "Canon", 16: "Nikon", 22: "Pentax", 28: "Sony and Fuji"}

LIGHT_LABELS = {
    "negativeSupplyCri95Spectrum": "Negative Supply CRI 95",
    "negativeSupplyCri99Spectrum": "Negative Supply CRI 99",
    "valoiEasy35WhiteSpectrum": "Valoi Easy35 White", "valoiEasy35WarmSpectrum": "Valoi Easy35 Warm",
    "skierSunrayCopyBoxSpectrum": "Skier Sunray Copy Box",
    "cinestillCsLiteWhiteSpectrum": "CineStill CS Lite White",
    "cinestillCsLiteWarmSpectrum": "CineStill CS Lite Warm",
    "cinestillCsLiteCoolSpectrum": "CineStill CS Lite Cool", "lowCriLedSpectrum": "Low CRI LED",
    "rgbLedScreenSpectrum": "RGB LED Screen", "flourescentSpectrum": "Flourescent",
}

FILM_LABELS = {
    "kodakProImage100": "Kodak Pro Image 100", "kodakEktar100": "Kodak Ektar 100",
    "kodakAeroColorIV": "Kodak AeroColor IV 125", "kodakPortra160": "Kodak Portra 160",
    "kodakGold200": "Kodak Gold 200 and Fujicolor C200", "kodakPortra400": "Kodak Portra 400",
    "kodakRoyalGold400RC": "Kodak Royal Gold 400 RC", "kodakPortra800": "Kodak Portra 800",
    "kodakUltraMax800": "Kodak Ultra Max 800", "kodakVision3_50D": "Kodak Vision3 50D",
    "kodakVision3_250D": "Kodak Vision3 250D",
    "kodakVision3_500T": "Kodak Vision3 500T and Cinestill 800T",
    "fujiSuperia100": "Fuji Superia 100", "fujiRealia100": "Fuji Superia Realia 100",
    "fujiSuperia200": "Fuji Superia 200", "fujiPro400H": "Fuji Pro 400H",
    "fujiSuperia400": "Fuji Superia Xtra 400",
    "fujiSuperia800": "Fuji Superia Xtra 800 and Fuji Press 800",
}


def generate():
    cmf = cie_color_match_curves(read_cie())
    w = Writer()
    w.text("// Generated by tools/gen_spectral_tables.py; do not edit. Change the script and run it\n"
           "// again (python3 tools/gen_spectral_tables.py).\n"
           "// Synthesised spectral tables of the built-in profiles and papers: smooth curves that\n"
           "// honour every measured fact listed for them. Declarations, grids and units are in\n"
           "// profiles/spectral_tables.h.\n"
           "#include \"profiles/spectral_tables.h\"\n\n"
           "namespace halidor::profiles {\n")

    pro = professional_dyes()
    w.curve_set("typicalProfessionalFilmDyeDensityTable", pro, ["cyan", "magenta", "yellow"], 3,
                "// Typical professional colour-negative dyes, densities to three decimals.")
    con = consumer_dyes()
    lines = ["    {%s, %s, %s},  // %d nm" % (fmt(r[0], 6), fmt(r[1], 6), fmt(r[2], 6), nm)
             for r, nm in zip(con, GRID)]
    w.text("// Typical consumer colour-negative dyes: per wavelength (cyan, magenta, yellow).\n"
           "const double typicalConsumerFilmDyeDensityTable[SPECTRAL_SAMPLES][3] = {\n%s\n};\n"
           % "\n".join(lines))

    recs = camera_records()
    body = []
    for i, rec in enumerate(recs):
        p = camera_params(i)
        label = "record %d%s: peaks %d, %d, %d nm" % (
            i, " (%s)" % CAMERA_NAMES[i] if i in CAMERA_NAMES else "", *p["peaks"])
        chans = []
        for c, ch in zip(rec, ("red", "green", "blue")):
            chans.append("        {  // %s\n%s\n        }," % (ch, rows_of(c, 5, per=8, indent="            ")))
        body.append("    {  // %s\n%s\n    }," % (label, "\n".join(chans)))
    w.text("// Relative camera sensitivities, 33 samples at 400-720 nm per channel.\n"
           "const double cameraSensitivityRecords[CAMERA_RECORD_COUNT][3][CAMERA_RECORD_SAMPLES] = {\n"
           "%s\n};\n" % "\n".join(body))

    w.curve_set("iosGenericSonySensitivities", iphone_sensitivities(), ["red", "green", "blue"], 5,
                "// Relative sensitivities of a typical phone camera.")

    for name, c in light_sources().items():
        w.curve(name, c, 6, "// %s: relative spectral power." % LIGHT_LABELS[name])

    for name, (base, mid) in film_densities().items():
        label = FILM_LABELS[name]
        w.curve(name + "BaseDensity", base, 5, "// %s: density of the processed, unexposed film." % label)
        w.curve(name + "MidScaleNeutralDensity", mid, 5,
                "// %s: density of a mid-grey exposure, base included." % label)

    papers, dmax = paper_curves(cmf)
    for name, c in papers.items():
        paper = "Fujifilm Crystal Archive" if name.startswith("fuji") else "Kodak Endura"
        if "LogSensitivity" in name:
            w.curve(name, c, 3, "// %s: log10 relative sensitivity of the %s-sensitive layer."
                    % (paper, {"R": "red", "G": "green", "B": "blue"}[name[-1]]))
        else:
            w.curve(name, c, 4, "// %s: %s dye density at unit amount, 1.0 at the absorption peak."
                    % (paper, {"C": "cyan", "M": "magenta", "Y": "yellow"}[name[-1]]))
    w.text("}  // namespace halidor::profiles\n")
    return "\n".join(w.parts), dmax


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="fail when the committed output differs from what the script makes")
    ap.add_argument("--output", default=OUTPUT)
    args = ap.parse_args()
    try:
        text, dmax = generate()
    except CheckError as e:
        print("gen_spectral_tables: a synthesised table misses its facts: %s" % e, file=sys.stderr)
        return 1
    if args.check:
        with open(args.output, encoding="utf-8") as f:
            if f.read() != text:
                print("gen_spectral_tables: %s is out of date" % args.output, file=sys.stderr)
                return 1
        return 0
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.output)
    for paper, (d, _) in dmax.items():
        print("%s: derived D-max %.3f" % (paper, d))
    return 0


if __name__ == "__main__":
    sys.exit(main())
