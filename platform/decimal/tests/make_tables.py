#!/usr/bin/env python3
"""Writes data/arithmetic.tsv: decimal operations with results worked out by Python's decimal
module, independently of the C++ code. Run from this folder; the output is committed.

Rules reproduced: a result keeps its natural scale (sum: the larger scale; product: the sum of
the scales; quotient: dividend's minus divisor's, at least 0, more digits when the exact
quotient needs them), and a result that does not fit 96 bits at a scale of at most 28 is
rounded half to even to the largest scale at which it fits."""
import decimal
import random
from decimal import Decimal, localcontext, Inexact, ROUND_HALF_EVEN, ROUND_HALF_UP, \
    ROUND_HALF_DOWN, ROUND_DOWN, ROUND_UP, ROUND_FLOOR, ROUND_CEILING

LIMIT = 2 ** 96
MODES = {"half_even": ROUND_HALF_EVEN, "half_away": ROUND_HALF_UP, "half_toward": ROUND_HALF_DOWN,
         "toward_zero": ROUND_DOWN, "away_from_zero": ROUND_UP, "floor": ROUND_FLOOR,
         "ceiling": ROUND_CEILING}


def text(value, scale):
    """Canonical text of value at exactly scale digits."""
    q = value.quantize(Decimal(1).scaleb(-scale)) if scale else value.quantize(Decimal(1))
    s = format(q, "f")
    if s.startswith("-") and q == 0:
        s = s[1:]
    return s


def fit(value, scale):
    s = min(scale, 28)
    while s >= 0:
        q = value.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_EVEN)
        if abs(int(q.scaleb(s))) < LIMIT:
            return text(q, s)
        s -= 1
    return "overflow"


def scale_of(d):
    return max(-d.as_tuple().exponent, 0)


def random_decimal(rng):
    scale = rng.choice([0, 0, 1, 2, 2, 3, 4, 6, 8, 10, 14, 18, 24, 28])
    bits = rng.choice([1, 4, 10, 20, 33, 50, 64, 70, 80, 90, 96])
    mantissa = rng.getrandbits(bits)
    sign = "-" if rng.random() < 0.4 and mantissa else ""
    return Decimal(sign + str(mantissa)).scaleb(-scale), scale


def random_text_row(rng):
    """A plain or scientific text with up to 60 digits on either side of the point."""
    int_len = rng.choice([0, 1, 2, 5, 15, 19, 20, 28, 29, 30, 45])
    frac_len = rng.choice([0, 1, 3, 10, 19, 27, 28, 29, 30, 35, 60])
    if int_len + frac_len == 0:
        int_len = 1
    digits = "".join(rng.choice("0123456789" if rng.random() < 0.8 else "0")
                     for _ in range(int_len + frac_len))
    sign = rng.choice(["", "", "-", "+"])
    body = digits[:int_len] + ("." + digits[int_len:] if frac_len else "")
    if rng.random() < 0.5:
        exponent = rng.randint(-40, 40)
        text = sign + body + rng.choice("eE") + str(exponent)
        value = Decimal(sign + (body if not body.startswith(".") else "0" + body)).scaleb(exponent)
        return ("sci", text, "", fit(value, max(frac_len - exponent, 0)))
    value = Decimal(sign + (body if not body.startswith(".") else "0" + body))
    return ("parse", sign + body, "", fit(value, frac_len))


def quotient_row(a, sa, b, sb):
    ctx = decimal.getcontext()
    ctx.clear_flags()
    q = a / b
    ideal = max(sa - sb, 0)
    if not ctx.flags[Inexact]:
        return ("div", text(a, sa), text(b, sb), fit(q, max(ideal, scale_of(q.normalize()))))
    return ("div", text(a, sa), text(b, sb), fit(q, 28))


def boundary_rows(rng):
    """Operands on either side of 128 bits: a product of the magnitudes, a dividend raised to
    scale 29, where the arithmetic leaves its one-word-pair road for the wide one."""
    rows = []
    top = 2 ** 128
    for _ in range(300):
        sa, sb = rng.randint(0, 28), rng.randint(0, 28)
        # Quotients: magnitude(a) * 10^(29 - (sa - sb)) next to 2^128.
        raise_by = 29 - (sa - sb)
        limit = (top - 1) // 10 ** raise_by
        mb = rng.getrandbits(rng.choice([1, 20, 64, 65, 96])) or 1
        for ma in (limit - 1, limit, limit + 1):
            if 0 < ma < LIMIT:
                a = Decimal(ma).scaleb(-sa)
                b = Decimal(mb).scaleb(-sb)
                if rng.random() < 0.5:
                    a = -a
                rows.append(quotient_row(a, sa, b, sb))
        # Products: magnitude(a) * magnitude(b) next to 2^128.
        ma = rng.randint(2 ** 32, LIMIT - 1)
        for mb in (top // ma - 1, top // ma, top // ma + 1):
            if 0 < mb < LIMIT:
                a, b = Decimal(ma).scaleb(-sa), Decimal(-mb if rng.random() < 0.5 else mb).scaleb(-sb)
                rows.append(("mul", text(a, sa), text(b, sb), fit(a * b, sa + sb)))
        # Sums that leave 96 bits once aligned.
        a = Decimal(rng.randint(LIMIT // 2, LIMIT - 1)).scaleb(-sa)
        b = Decimal(rng.randint(LIMIT // 2, LIMIT - 1)).scaleb(-sb)
        rows.append(("add", text(a, sa), text(b, sb), fit(a + b, max(sa, sb))))
    return rows


def main():
    rng = random.Random(20261217)
    rows = []
    with localcontext() as ctx:
        ctx.prec = 300
        ctx.Emax = 10 ** 6
        ctx.Emin = -10 ** 6
        for _ in range(1500):
            (a, sa), (b, sb) = random_decimal(rng), random_decimal(rng)
            ta, tb = text(a, sa), text(b, sb)
            rows.append(("add", ta, tb, fit(a + b, max(sa, sb))))
            rows.append(("sub", ta, tb, fit(a - b, max(sa, sb))))
            rows.append(("mul", ta, tb, fit(a * b, sa + sb)))
            if b != 0:
                ctx.clear_flags()
                q = a / b
                ideal = max(sa - sb, 0)
                if not ctx.flags[Inexact]:
                    rows.append(("div", ta, tb, fit(q, max(ideal, scale_of(q.normalize())))))
                else:
                    rows.append(("div", ta, tb, fit(q, 28)))
            dp = rng.randint(0, 10)
            mode = rng.choice(list(MODES))
            if dp < sa:
                rounded = a.quantize(Decimal(1).scaleb(-dp), rounding=MODES[mode])
                rows.append(("round_" + mode, ta, str(dp), text(rounded, dp)))
            else:
                rows.append(("round_" + mode, ta, str(dp), ta))
        for _ in range(1500):
            rows.append(random_text_row(rng))
        rows.extend(boundary_rows(rng))
    with open("data/arithmetic.tsv", "w") as out:
        for row in rows:
            out.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
