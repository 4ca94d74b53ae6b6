#!/usr/bin/env python3
"""Reference figures of the journal view, worked out with Python's decimal module at 28 digits.

  make_journal_tables.py            writes data/journal_input.json (fills and annotations) and
                                    data/journal_expected.tsv (path<TAB>value of the view's figures)
  make_journal_tables.py --csv F    reads rows of tab-separated fields from F, writes them with the
                                    csv module and prints the seconds the writing took
  make_journal_tables.py --bench F  reads fills from F (one per line: id, symbol, currency,
                                    multiplier, quantity, price, fees, filled_at, tab-separated),
                                    builds the figures once and prints the seconds it took

The journal's own tests compare the C++ view with the expected table; its benchmark times this
script beside the C++ on the same fills.
"""
import datetime as dt
import json
import os
import sys
import time
from decimal import Decimal as D, getcontext, ROUND_HALF_EVEN

getcontext().prec = 28
getcontext().rounding = ROUND_HALF_EVEN
ZERO = D(0)
SIX = D("0.000001")
TWO = D("0.01")


def r6(x):
    return x.quantize(SIX)


def r2(x):
    return x.quantize(TWO)


def plain(x):
    if x is None:
        return None
    t = format(x.normalize(), "f")
    return "0" if t in ("-0", "0") else t


# --- times as written ---

def parse_time(text):
    """(instant in UTC seconds as Decimal-free int ns, local naive datetime) or None."""
    try:
        if text.endswith("Z") or text.endswith("z"):
            offset = dt.timedelta(0)
            body = text[:-1]
        else:
            sign = 1 if text[-6] == "+" else -1
            offset = sign * dt.timedelta(hours=int(text[-5:-3]), minutes=int(text[-2:]))
            body = text[:-6]
        frac = 0
        if "." in body:
            body, f = body.split(".")
            frac = int((f + "000000000")[:9])
        local = dt.datetime.strptime(body, "%Y-%m-%dT%H:%M:%S")
    except (ValueError, IndexError):
        return None
    epoch = dt.datetime(1970, 1, 1)
    ns = (int((local - offset - epoch).total_seconds()) * 10**9) + frac
    local_ns = (int((local - epoch).total_seconds()) * 10**9) + frac
    return ns, local_ns, local


# --- the fill book ---

def aggregate(fills):
    order = sorted(range(len(fills)), key=lambda i: (parse_time(fills[i]["filled_at"])[0], fills[i]["id"]))
    held = {}
    trips = []
    completed = 0
    for i in order:
        f = fills[i]
        key = f["instrument"]
        pos = held.setdefault(key, {"q": ZERO, "cost": ZERO, "trip": None})
        rest = f["quantity"]
        fees = f["fees"]
        mult = f["multiplier"]
        while rest != 0:
            if pos["q"] == 0 or (pos["q"] > 0) == (rest > 0):
                if pos["q"] == 0:
                    pos["trip"] = {"symbol": f["symbol"], "currency": f["currency"], "long": rest >= 0, "mult": mult,
                                   "open_id": f["id"], "opened_at": f["filled_at"], "eq": ZERO, "en": ZERO,
                                   "xq": ZERO, "xn": ZERO, "fees": ZERO, "legs": []}
                t = pos["trip"]
                t["eq"] += abs(rest)
                t["en"] += abs(rest) * f["price"]
                t["fees"] += fees
                t["legs"].append(f["filled_at"])
                pos["q"] += rest
                pos["cost"] += rest * f["price"] * mult
                break
            t = pos["trip"]
            closing = min(abs(rest), abs(pos["q"]))
            average = pos["cost"] / pos["q"]
            share = ZERO if fees == 0 else fees * closing / abs(rest)
            t["xq"] += closing
            t["xn"] += closing * f["price"]
            t["fees"] += share
            t["legs"].append(f["filled_at"])
            side = D(-1) if pos["q"] < 0 else D(1)
            pos["cost"] -= average * closing * side
            pos["q"] -= closing * side
            rest += closing * side
            fees -= share
            if pos["q"] == 0:
                pos["cost"] = ZERO
                completed += 1
                trip = pos["trip"]
                pos["trip"] = None
                trips.append(finish(trip, f["filled_at"], completed))
    return trips


def finish(t, exit_at, n):
    entry = parse_time(t["opened_at"])
    exit_ = parse_time(exit_at)
    gross = (t["xn"] - t["en"]) * t["mult"] if t["long"] else (t["en"] - t["xn"]) * t["mult"]
    pl = gross - t["fees"]
    invested = t["en"] * t["mult"]
    hold_s = max(0, (exit_[0] - entry[0]) // 10**9)
    hold_d = max(0, (exit_[2].date() - entry[2].date()).days)
    return {
        "id": "%s-%s-%d" % (t["symbol"], t["opened_at"], n), "symbol": t["symbol"], "long": t["long"],
        "quantity": t["eq"], "entryPrice": t["en"] / t["eq"], "exitPrice": t["xn"] / t["xq"], "profitLoss": pl,
        "currency": t["currency"], "fees": t["fees"], "entryAt": t["opened_at"], "exitAt": exit_at,
        "holdDays": hold_d, "holdSeconds": hold_s, "entryHour": entry[2].hour, "exitWeekday": exit_[2].weekday(),
        "netRoi": None if invested == 0 else r6(pl / invested), "openingFillId": t["open_id"],
        "mult": t["mult"], "exit_ns": exit_[0], "legs": len(t["legs"]),
    }


# --- annotations ---

def annotate(t, ann):
    k = t["openingFillId"]
    t["tagIds"] = sorted(tag for key, tag in ann["trade_tags"] if key == k)
    t["hasNote"] = k in ann["noted"]
    t["attachments"] = ann["attachments"].get(k, 0)
    t["plan"] = None
    t["rMultiple"] = None
    t["stopHonoured"] = None
    meta = ann["meta"].get(k)
    if meta is None:
        return
    stop, target, prisk = meta.get("stop"), meta.get("target"), meta.get("risk")
    risk = None
    if prisk is not None:
        risk = abs(prisk) if prisk != 0 else None
    elif stop is not None:
        product = abs(t["entryPrice"] - stop) * t["quantity"] * t["mult"]
        risk = product if product != 0 else None
    rr = None
    if stop is not None and target is not None and stop != t["entryPrice"]:
        rr = r2(abs(target - t["entryPrice"]) / abs(t["entryPrice"] - stop))
    names = {p["id"]: p["name"] for p in ann["playbooks"]}
    t["plan"] = {"risk": risk, "plannedRewardRisk": rr, "playbookId": meta.get("playbook"),
                 "playbookName": names.get(meta.get("playbook"))}
    if risk is not None:
        t["rMultiple"] = r2(t["profitLoss"] / risk)
        t["stopHonoured"] = t["rMultiple"] >= -1


def metric(value, sample, threshold, refusal=None):
    return {"value": value, "sample": sample, "sufficient": sample >= threshold,
            "refusal": None if value is not None else refusal}


def quot(a, b):
    return None if b == 0 else r6(a / b)


# --- days, groups, histogram ---

def journal_days(trades):
    by = {}
    for t in trades:
        d = by.setdefault(t["exitAt"][:10], {"pl": ZERO, "gross": ZERO, "fees": ZERO, "vol": ZERO, "n": 0, "w": 0,
                                             "l": 0, "be": 0, "ws": ZERO, "ls": ZERO, "lw": None, "ll": None})
        r = t["profitLoss"]
        d["pl"] += r
        d["gross"] += r + t["fees"]
        d["fees"] += t["fees"]
        d["vol"] += t["quantity"]
        d["n"] += 1
        if r > 0:
            d["w"] += 1
            d["ws"] += r
            d["lw"] = r if d["lw"] is None or r > d["lw"] else d["lw"]
        elif r < 0:
            d["l"] += 1
            d["ls"] += -r
            d["ll"] = r if d["ll"] is None or r < d["ll"] else d["ll"]
        else:
            d["be"] += 1
    out = []
    cum = ZERO
    peak = ZERO
    for date in sorted(by):
        d = by[date]
        cum += d["pl"]
        peak = max(peak, cum)
        out.append({"date": date, "profitLoss": d["pl"], "cumulativeProfitLoss": cum, "trades": d["n"], "wins": d["w"],
                    "losses": d["l"], "breakEven": d["be"], "drawdown": peak - cum, "grossProfitLoss": d["gross"],
                    "fees": d["fees"], "volume": d["vol"], "winRate": metric(r6(D(d["w"]) / D(d["n"])), d["n"], 20),
                    "profitFactor": metric(quot(d["ws"], d["ls"]), d["n"], 20,
                                           "Nothing lost on this day, so there is nothing to divide by."),
                    "largestWin": d["lw"], "largestLoss": d["ll"]})
    return out


WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
BUCKETS = ["< 1m", "1\u20135m", "5\u201330m", "30m\u20132h", "2h\u20131d", "1\u20133d", "3\u20137d", "7d+"]
BOUNDS = [60, 300, 1800, 7200, 86400, 259200, 604800]


def bucket(h):
    b = 0
    while b < 7 and h >= BOUNDS[b]:
        b += 1
    return b


def iso_week(date):
    y, w, _ = dt.date.fromisoformat(date).isocalendar()
    return "%04d-W%02d" % (y, w)


def grouped(trades, keys_of):
    groups = {}
    for t in trades:
        for sort_key, text, label in keys_of(t):
            g = groups.setdefault(sort_key, {"key": text, "label": label, "n": 0, "w": 0, "l": 0, "be": 0, "gw": ZERO,
                                             "gl": ZERO, "net": ZERO, "holds": ZERO})
            r = t["profitLoss"]
            g["n"] += 1
            if r > 0:
                g["w"] += 1
                g["gw"] += r
            elif r < 0:
                g["l"] += 1
                g["gl"] += -r
            else:
                g["be"] += 1
            g["net"] += r
            g["holds"] += D(t["holdSeconds"])
    out = []
    for k in sorted(groups):
        g = groups[k]
        n = D(g["n"])
        out.append({"key": g["key"], "label": g["label"], "trades": g["n"], "wins": g["w"], "losses": g["l"],
                    "breakEven": g["be"], "netProfitLoss": g["net"], "grossWin": g["gw"], "grossLoss": g["gl"],
                    "winRate": metric(quot(D(g["w"]), n), g["n"], 20),
                    "profitFactor": metric(quot(g["gw"], g["gl"]), g["n"], 20, "No losing trade in this group."),
                    "expectancy": metric(quot(g["net"], n), g["n"], 20),
                    "averageHoldSeconds": metric(quot(g["holds"], n), g["n"], 20)})
    return out


def ranked(groups, by_label, keep):
    groups.sort(key=lambda g: (-abs(g["netProfitLoss"]), (g["label"] if by_label else g["key"]).encode()))
    return groups[:keep]


def breakdowns(trades, ann):
    tag_names = {t["id"]: t["name"] for t in ann["tags"]}
    play_names = {p["id"]: p["name"] for p in ann["playbooks"]}
    return {
        "bySymbol": ranked(grouped(trades, lambda t: [(t["symbol"].encode(), t["symbol"], t["symbol"])]), False, 60),
        "bySide": grouped(trades, lambda t: [(0 if t["long"] else 1, "0" if t["long"] else "1",
                                              "Long" if t["long"] else "Short")]),
        "byWeekday": grouped(trades, lambda t: [(t["exitWeekday"], str(t["exitWeekday"]), WEEKDAYS[t["exitWeekday"]])]),
        "byHour": grouped(trades, lambda t: [(t["entryHour"], str(t["entryHour"]), "%02d:00" % t["entryHour"])]),
        "byDuration": grouped(trades, lambda t: [(bucket(t["holdSeconds"]), str(bucket(t["holdSeconds"])),
                                                  BUCKETS[bucket(t["holdSeconds"])])]),
        "byMonth": grouped(trades, lambda t: [(t["exitAt"][:7].encode(), t["exitAt"][:7], t["exitAt"][:7])]),
        "byWeek": grouped(trades, lambda t: [(iso_week(t["exitAt"][:10]).encode(),) + (iso_week(t["exitAt"][:10]),) * 2]),
        "byTag": ranked(grouped(trades, lambda t: [(i.encode(), i, tag_names[i]) for i in t["tagIds"] if i in tag_names]),
                        True, 60),
        "byPlaybook": ranked(grouped(trades, lambda t: [(t["plan"]["playbookId"].encode(), t["plan"]["playbookId"],
                                                         play_names[t["plan"]["playbookId"]])]
                                     if t["plan"] and t["plan"]["playbookId"] in play_names else []), True, 10**9),
    }


def histogram(trades):
    if len(trades) < 2:
        return []
    results = [t["profitLoss"] for t in trades]
    lo, hi = min(results), max(results)
    if lo == hi:
        return [{"lower": lo, "upper": hi, "trades": len(results)}]
    width = (hi - lo) / 11
    bins = [{"lower": lo + i * width, "upper": hi if i == 10 else lo + (i + 1) * width, "trades": 0} for i in range(11)]
    for r in results:
        at = next((i for i, b in enumerate(bins) if b["upper"] > r), 10)
        bins[at]["trades"] += 1
    return bins


# --- rules ---

LIMITS = ("startByTime", "maxLossPerTrade", "maxLossPerDay", "maxTradesPerDay")


def rules_section(rules, trades):
    if not rules:
        return {"score": metric(None, 0, 10, "No rule is being tracked yet."), "reports": [], "heatmap": []}
    days = {}
    for t in trades:
        days.setdefault(t["exitAt"][:10], []).append(t)
    heat = {}
    reports = []
    for rule in rules:
        recorded, kept, broken = [], [], []
        for date in sorted(days):
            ts = days[date]
            result = sum((t["profitLoss"] for t in ts), ZERO)
            kind, cond = rule["kind"], rule["condition"]
            if kind in LIMITS and cond is None:
                continue
            if kind == "startByTime":
                minutes = [t["entryHour"] * 60 + int(t["entryAt"][14:16]) for t in ts
                           if len(t["entryAt"]) >= 16 and t["entryAt"][14:16].isdigit()]
                if not minutes:
                    continue
                observed = D(min(minutes))
            elif kind == "maxLossPerTrade":
                observed = max([abs(t["profitLoss"]) for t in ts if t["profitLoss"] < 0], default=ZERO)
            elif kind == "maxLossPerDay":
                observed = abs(result) if result < 0 else ZERO
            elif kind == "maxTradesPerDay":
                observed = D(len(ts))
            elif kind == "everyTradeTagged":
                observed = D(sum(1 for t in ts if not t["tagIds"]))
            elif kind == "everyTradeHasStop":
                observed = D(sum(1 for t in ts if not t["plan"] or t["plan"]["risk"] is None))
            else:
                observed = D(sum(1 for t in ts if not t["plan"] or t["plan"]["playbookId"] is None))
            met = observed <= cond if kind in LIMITS else observed == 0
            recorded.append({"date": date, "met": met, "observed": observed})
            h = heat.setdefault(date, [0, 0])
            h[1] += 1
            h[0] += 1 if met else 0
            (kept if met else broken).append(result)
        m = len(recorded)
        followed = sum(1 for r in recorded if r["met"])
        run = longest = 0
        for r in recorded:
            run = run + 1 if r["met"] else 0
            longest = max(longest, run)
        streak = 0
        if m:
            last = recorded[-1]["met"]
            for r in reversed(recorded):
                if r["met"] != last:
                    break
                streak += 1
            streak = streak if last else -streak

        def avg(values, refusal):
            return metric(r6(sum(values, ZERO) / len(values)) if values else None, len(values), 10, refusal)
        reports.append({"days": recorded, "followed": followed,
                        "followRate": metric(quot(D(followed), D(m)) if m else None, m, 10,
                                             "No day in this window traded, so there is nothing to have kept this rule on."),
                        "streak": streak, "longestStreak": longest,
                        "averageWhenMet": avg(kept, "This rule was not kept on any day in this window."),
                        "averageWhenBroken": avg(broken, "This rule was kept every day in this window.")})
    met = sum(h[0] for h in heat.values())
    total = sum(h[1] for h in heat.values())
    heatmap = [{"date": d, "met": heat[d][0], "total": heat[d][1]} for d in sorted(heat)]
    return {"reports": reports, "heatmap": heatmap,
            "score": metric(quot(D(met), D(total)), len(heatmap), 10,
                            "No active rule has a trading day in this window to be measured on."),
            "latestDate": heatmap[-1]["date"] if heatmap else None,
            "latestMet": heatmap[-1]["met"] if heatmap else 0, "latestTotal": heatmap[-1]["total"] if heatmap else 0}


# --- statistics ---

def deviation(values):
    if len(values) < 2:
        return None
    n = D(len(values))
    mean = sum(values, ZERO) / n
    var = r6(sum(((v - mean) ** 2 for v in values), ZERO) / n)
    return r6(var.sqrt())


def statistics(trades, days, base):
    excluded = sorted({t["currency"] for t in trades if t["currency"] != base})
    c = [t for t in trades if t["currency"] == base]
    res = [t["profitLoss"] for t in c]
    wins = [t for t in c if t["profitLoss"] > 0]
    losses = [t for t in c if t["profitLoss"] < 0]
    gw = sum((t["profitLoss"] for t in wins), ZERO)
    gl = sum((t["profitLoss"] for t in losses), ZERO)
    net = sum(res, ZERO)
    fees = sum((t["fees"] for t in c), ZERO)
    vol = sum((t["quantity"] for t in c), ZERO)
    n, nw, nl, nd = len(c), len(wins), len(losses), len(days)

    def runs(seq, pred):
        best = run = 0
        for x in seq:
            run = run + 1 if pred(x) else 0
            best = max(best, run)
        return best
    peak = ZERO
    money = ZERO
    for d in days:
        peak = max(peak, d["cumulativeProfitLoss"])
        money = max(money, peak - d["cumulativeProfitLoss"])
    streak = 0
    if days and days[-1]["profitLoss"] != 0:
        losing = days[-1]["profitLoss"] < 0
        for d in reversed(days):
            if d["profitLoss"] == 0 or (d["profitLoss"] < 0) != losing:
                break
            streak += 1
        streak = -streak if losing else streak
    rs = [t["rMultiple"] for t in c if t["rMultiple"] is not None]
    holds = lambda ts: sum((D(t["holdSeconds"]) for t in ts), ZERO)
    win_days = [d for d in days if d["profitLoss"] > 0]
    lose_days = [d for d in days if d["profitLoss"] < 0]
    return {
        "netProfitLoss": net, "closedTrades": n, "winningTrades": nw, "losingTrades": nl,
        "winRate": metric(quot(D(nw), D(n)), n, 20, "No closed trades in this window."),
        "profitFactor": metric(quot(gw, abs(gl)), n, 20,
                               "No losing trade in this window, so there is nothing to divide the wins by."),
        "averageWin": metric(quot(gw, D(nw)), nw, 20),
        "averageLoss": metric(abs(r6(gl / nl)) if nl else None, nl, 20),
        "averageWinLossRatio": metric(r6((gw / nw) / abs(gl / nl)) if nw and nl else None, n, 20,
                                      "No losing trade to compare an average win against." if nl == 0 else None),
        "bestTrade": max(res) if res else None, "worstTrade": min(res) if res else None,
        "dayWinRate": metric(quot(D(len(win_days)), D(nd)), nd, 10, "No day in this window closed a trade."),
        "tradingDays": nd, "winningDays": len(win_days),
        "averageDailyProfitLoss": metric(quot(net, D(nd)), nd, 10),
        "maxDrawdown": metric(quot(money, peak), nd, 10,
                              "The record never rose above where it started, so there is no peak to fall from."),
        "recoveryFactor": metric(quot(net, money), nd, 10, "There was no drawdown to recover from."),
        "currency": base, "excludedCurrencies": excluded,
        "breakEvenTrades": n - nw - nl, "grossProfitLoss": net + fees, "totalFees": fees,
        "expectancy": metric(quot(net, D(n)), n, 20, "No closed trade to expect anything from."),
        "totalVolume": vol, "averagePositionSize": metric(quot(vol, D(n)), n, 20),
        "averageHoldSeconds": metric(quot(holds(c), D(n)), n, 20),
        "averageWinnerHoldSeconds": metric(quot(holds(wins), D(nw)), nw, 20, "No winning trade to time."),
        "averageLoserHoldSeconds": metric(quot(holds(losses), D(nl)), nl, 20, "No losing trade to time."),
        "maxConsecutiveWins": runs(res, lambda r: r > 0), "maxConsecutiveLosses": runs(res, lambda r: r < 0),
        "maxConsecutiveWinningDays": runs(days, lambda d: d["profitLoss"] > 0),
        "maxConsecutiveLosingDays": runs(days, lambda d: d["profitLoss"] < 0),
        "currentDayStreak": streak, "breakEvenDays": nd - len(win_days) - len(lose_days),
        "largestWinningDay": max((d["profitLoss"] for d in win_days), default=None),
        "largestLosingDay": min((d["profitLoss"] for d in lose_days), default=None),
        "maxMoneyDrawdown": metric(r6(money) if nd else None, nd, 10),
        "averageMoneyDrawdown": metric(quot(sum((d["drawdown"] for d in days), ZERO), D(nd)), nd, 10),
        "averageTradesPerDay": metric(quot(D(n), D(nd)), nd, 10),
        "tradeDeviation": metric(deviation(res), n, 20, "A spread needs at least two trades to be a spread."),
        "dayDeviation": metric(deviation([d["profitLoss"] for d in days]), nd, 10,
                               "A spread needs at least two days to be a spread."),
        "averageRMultiple": metric(quot(sum(rs, ZERO), D(len(rs))), len(rs), 20,
                                   "No trade in this window has a planned risk recorded, so there is no R to average."),
    }


# --- the view ---

WINDOWS = {"oneMonth": 2592000, "threeMonths": 7776000, "sixMonths": 15552000, "oneYear": 31536000}


def build_view(inp):
    fills = [dict(f, quantity=D(f["quantity"]), price=D(f["price"]), fees=D(f["fees"]), multiplier=D(f["multiplier"]))
             for f in inp["fills"] if f.get("broker") is None]
    ann = {"trade_tags": [tuple(x) for x in inp["tradeTags"]], "noted": set(inp["noted"]),
           "attachments": {k: v for k, v in inp["attachments"]}, "tags": inp["tags"], "playbooks": inp["playbooks"],
           "meta": {m["tradeKey"]: {k: (D(v) if k in ("stop", "target", "risk") and v is not None else v)
                                    for k, v in m.items()} for m in inp["meta"]}}
    now_ns = parse_time(inp["now"])[0]
    start = now_ns - WINDOWS[inp["window"]] * 10**9
    trips = aggregate(fills)
    inside = [t for t in trips if t["exit_ns"] >= start]
    for t in inside:
        annotate(t, ann)
    base = inp["baseCurrency"]
    acc = [t for t in inside if t["currency"] == base]
    days = journal_days(acc)
    rules = [dict(r, condition=None if r["condition"] is None else D(r["condition"])) for r in inp["rules"]]
    ordered = sorted(range(len(inside)), key=lambda i: -inside[i]["exit_ns"])
    return {"trades": [inside[i] for i in ordered], "days": days, "statistics": statistics(inside, days, base),
            "tradesOutsideWindow": len(trips) - len(inside), "breakdowns": breakdowns(acc, ann),
            "histogram": histogram(acc), "scatterReadable": len(acc) >= 30, "rules": rules_section(rules, acc)}


TRADE_KEYS = ("id", "symbol", "long", "quantity", "entryPrice", "exitPrice", "profitLoss", "currency", "fees", "entryAt",
              "exitAt", "holdDays", "holdSeconds", "entryHour", "exitWeekday", "netRoi", "openingFillId", "rMultiple",
              "stopHonoured", "tagIds", "hasNote", "attachments")


def flatten(value, path, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(v, path + "." + k if path else k, out)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            flatten(v, "%s.%d" % (path, i), out)
        if not value:
            out.append((path, "[]"))
    elif value is None:
        out.append((path, "null"))
    elif isinstance(value, bool):
        out.append((path, "true" if value else "false"))
    elif isinstance(value, D):
        out.append((path, plain(value)))
    else:
        out.append((path, str(value)))


def view_lines(view):
    v = dict(view)
    v["trades"] = [{k: t[k] for k in TRADE_KEYS} for t in view["trades"]]
    for t, full in zip(v["trades"], view["trades"]):
        t["plan"] = None if full["plan"] is None else {k: full["plan"][k] for k in
                                                       ("risk", "plannedRewardRisk", "playbookId", "playbookName")}
    out = []
    flatten(v, "", out)
    return out


# --- the fixture ---

class Lcg:
    def __init__(self, seed):
        self.s = seed

    def next(self, n):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.s >> 33) % n


OFFSETS = ["Z", "+00:00", "-05:00", "+09:00", "-04:00"]
SYMBOLS = [("AAPL", "USD", "1"), ("MSFT", "USD", "1"), ("TSLA", "USD", "1"), ("ESM5", "USD", "50"),
           ("SAP", "EUR", "1"), ("NVDA", "USD", "1")]


def stamp(ns, offset):
    sign_minutes = {"Z": 0, "+00:00": 0, "-05:00": -300, "+09:00": 540, "-04:00": -240}[offset]
    local = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=ns // 10**9 + sign_minutes * 60)
    return local.strftime("%Y-%m-%dT%H:%M:%S") + offset


def make_fills(count, rng, now_ns, span_days):
    """About `count` round trips in time order per symbol; some reverse through zero."""
    fills = []
    clock = {s[0]: now_ns - span_days * 86400 * 10**9 for s in SYMBOLS}
    next_id = 1
    trips = 0
    while trips < count:
        symbol, currency, mult = SYMBOLS[rng.next(len(SYMBOLS))]
        sign = 1 if rng.next(3) else -1
        legs_in = 1 + rng.next(3)
        legs_out = 1 + rng.next(3)
        qty = [1 + rng.next(20) for _ in range(legs_in)]
        total = sum(qty)
        out = []
        left = total
        for i in range(legs_out - 1):
            part = 1 + rng.next(max(1, left - (legs_out - 1 - i)))
            part = min(part, left - (legs_out - 1 - i))
            out.append(part)
            left -= part
        out.append(left)
        base = 50 + rng.next(400)
        for i, q in enumerate(qty + out):
            opening = i < len(qty)
            clock[symbol] += (30 + rng.next(90000)) * 10**9
            move = rng.next(20) - 10 if opening else sign * (rng.next(20) - 7)
            price = "%d.%02d" % (base + move, rng.next(100))
            fees = "%d.%02d" % (rng.next(3), rng.next(100))
            signed = q * sign if opening else -q * sign
            fills.append({"id": next_id, "instrument": "equity:X:" + symbol, "symbol": symbol, "currency": currency,
                          "multiplier": mult, "quantity": str(signed), "price": price, "fees": fees,
                          "filled_at": stamp(clock[symbol], OFFSETS[rng.next(len(OFFSETS))])})
            next_id += 1
        trips += 1
    return fills


def fixture():
    rng = Lcg(20250331)
    now = "2025-03-31T12:00:00Z"
    now_ns = parse_time(now)[0]
    fills = make_fills(160, rng, now_ns, 95)
    # A fill that reverses a position and the one that closes what it opened.
    last = max(f["id"] for f in fills)
    fills.append({"id": last + 1, "instrument": "equity:X:REV", "symbol": "REV", "currency": "USD", "multiplier": "1",
                  "quantity": "10", "price": "100", "fees": "2", "filled_at": "2025-03-20T10:00:00Z"})
    fills.append({"id": last + 2, "instrument": "equity:X:REV", "symbol": "REV", "currency": "USD", "multiplier": "1",
                  "quantity": "-15", "price": "110", "fees": "3", "filled_at": "2025-03-21T10:00:00Z"})
    fills.append({"id": last + 3, "instrument": "equity:X:REV", "symbol": "REV", "currency": "USD", "multiplier": "1",
                  "quantity": "5", "price": "104", "fees": "0", "filled_at": "2025-03-24T10:00:00Z"})
    # A book of its own, which the local scope leaves out.
    fills.append({"id": last + 4, "instrument": "equity:X:AAPL", "symbol": "AAPL", "currency": "USD", "multiplier": "1",
                  "quantity": "3", "price": "100", "fees": "0", "filled_at": "2025-03-25T10:00:00Z", "broker": "ibkr",
                  "mode": "paper"})
    opening = [f["id"] for f in fills if not f["quantity"].startswith("-")][::2]
    tags = [{"id": "t-setup", "name": "Breakout", "kind": "setup", "colour": "green", "trades": 0},
            {"id": "t-fomo", "name": "FOMO", "kind": "mistake", "colour": "red", "trades": 0},
            {"id": "t-calm", "name": "Calm", "kind": "emotion", "colour": "blue", "trades": 0}]
    playbooks = [{"id": "p-orb", "name": "Opening range", "description": "", "criteria": [], "createdAt": "x", "trades": 0},
                 {"id": "p-fade", "name": "Fade", "description": "", "criteria": [], "createdAt": "x", "trades": 0}]
    trade_tags, noted, attachments, meta = [], [], [], []
    for k in opening:
        roll = rng.next(10)
        if roll < 6:
            trade_tags.append([k, ["t-setup", "t-fomo", "t-calm", "t-gone"][rng.next(4)]])
        if roll < 2:
            trade_tags.append([k, "t-calm"])
        if roll % 3 == 0:
            noted.append(k)
        if roll % 4 == 1:
            attachments.append([k, 1 + rng.next(3)])
        if roll < 7:
            m = {"tradeKey": k, "stop": None, "target": None, "risk": None,
                 "playbook": [None, "p-orb", "p-fade", "p-gone"][rng.next(4)]}
            if roll % 2 == 0:
                m["stop"] = "%d.%02d" % (40 + rng.next(400), rng.next(100))
                m["target"] = "%d.%02d" % (40 + rng.next(400), rng.next(100))
            if roll % 3 == 1:
                m["risk"] = str([0, 50, 125, 250][rng.next(4)])
            meta.append(m)
    trade_tags = sorted({(k, t) for k, t in trade_tags})
    rules = [{"id": "r1", "kind": "startByTime", "label": "Start by 10", "condition": "600", "active": True},
             {"id": "r2", "kind": "maxLossPerTrade", "label": "Cap", "condition": "300", "active": True},
             {"id": "r3", "kind": "maxLossPerDay", "label": "Day cap", "condition": "500", "active": False},
             {"id": "r4", "kind": "maxTradesPerDay", "label": "Few", "condition": "2", "active": True},
             {"id": "r5", "kind": "everyTradeTagged", "label": "Tag", "condition": None, "active": True},
             {"id": "r6", "kind": "everyTradeHasStop", "label": "Stop", "condition": None, "active": True},
             {"id": "r7", "kind": "everyTradeInAPlaybook", "label": "Play", "condition": None, "active": True},
             {"id": "r8", "kind": "maxTradesPerDay", "label": "Unset", "condition": None, "active": True}]
    return {"now": now, "window": "threeMonths", "baseCurrency": "USD", "fills": fills, "tags": tags,
            "playbooks": playbooks, "rules": rules, "meta": meta, "tradeTags": [list(x) for x in trade_tags],
            "noted": sorted(set(noted)), "attachments": attachments}


def bench(path):
    fills = []
    with open(path) as f:
        for line in f:
            i, symbol, currency, mult, q, p, fee, at = line.rstrip("\n").split("\t")
            fills.append({"id": int(i), "instrument": "equity:X:" + symbol, "symbol": symbol, "currency": currency,
                          "multiplier": mult, "quantity": q, "price": p, "fees": fee, "filled_at": at})
    inp = {"now": "2025-03-31T12:00:00Z", "window": "oneYear", "baseCurrency": "USD", "fills": fills, "tags": [],
           "playbooks": [], "rules": [{"id": "r", "kind": "maxLossPerDay", "label": "x", "condition": "500",
                                       "active": True}], "meta": [], "tradeTags": [], "noted": [], "attachments": []}
    started = time.perf_counter()
    build_view(inp)
    print("%.6f" % (time.perf_counter() - started))


def bench_csv(path):
    import csv
    import io
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    started = time.perf_counter()
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "symbol", "side", "opened_at", "closed_at", "quantity", "entry_price", "exit_price", "fees",
                     "net_profit_loss", "currency", "net_roi", "r_multiple", "hold_seconds", "tags"])
    writer.writerows(rows)
    out.getvalue()
    print("%.6f" % (time.perf_counter() - started))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--bench":
        bench(sys.argv[2])
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--csv":
        bench_csv(sys.argv[2])
        return
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    inp = fixture()
    with open(os.path.join(here, "journal_input.json"), "w") as f:
        json.dump(inp, f, indent=None, separators=(",", ":"))
        f.write("\n")
    lines = view_lines(build_view(inp))
    with open(os.path.join(here, "journal_expected.tsv"), "w") as f:
        for path, value in lines:
            f.write("%s\t%s\n" % (path, value))


if __name__ == "__main__":
    main()
