# Moving averages of a ticker's closes: a line chart of the close with a fast and a slow
# average. Run it as an app (code MA) or open it in a notebook cell.
import kova

symbol = kova.inputs.get("symbol", "AAPL")
fast = int(kova.inputs.get("fast", "20"))
slow = int(kova.inputs.get("slow", "50"))

history = kova.call("history", symbol=symbol, range="1y")
closes = [(row[0], float(row[4])) for row in history["rows"]]


def moving_average(values, window):
    out = []
    total = 0.0
    for i, (_, value) in enumerate(values):
        total += value
        if i >= window:
            total -= values[i - window][1]
        if i + 1 >= window:
            out.append((values[i][0], total / window))
    return out


def series(name, points):
    return {"name": name, "points": [{"time": t, "value": f"{v:.4f}"} for t, v in points]}


kova.chart(
    kind="line",
    title=f"{symbol} moving averages",
    series=[
        series(symbol, closes),
        series(f"MA {fast}", moving_average(closes, fast)),
        series(f"MA {slow}", moving_average(closes, slow)),
    ],
)
