"""The workstation's Python kernel.

Reads one JSON request per line on its standard input and writes one JSON event per line on its
standard output. User code runs on the main thread; the reader thread answers completion and
inspection (also while a cell runs), interrupts, host-call replies and shutdown. The kernel ends
when its standard input ends, so it never outlives the application.
"""

import ast
import base64
import builtins
import datetime
import inspect as _inspect
import io
import json
import keyword
import os
import queue
import rlcompleter
import signal
import sys
import threading
import traceback
import types

PROTOCOL = 1
TABLE_ROW_LIMIT = 1000

# The protocol runs on descriptors of its own: what user code (or a C extension) writes to
# standard output ends up on standard error, and nothing it reads can take a request.
# Read in blocks: an unbuffered file is read one byte at a time when it is iterated by lines.
_proto_in = os.fdopen(os.dup(0), "rb", buffering=1 << 16)
_proto_out_fd = os.dup(1)
os.dup2(2, 1)
_devnull = os.open(os.devnull, os.O_RDONLY)
os.dup2(_devnull, 0)
os.close(_devnull)

_emit_lock = threading.Lock()
_main_ident = threading.get_ident()


def _emit(event):
    data = (json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8", "surrogateescape")
    # An interrupt never splits a line: the main thread holds it back until the line is out.
    main = threading.get_ident() == _main_ident
    if main:
        _state.emitting += 1
    try:
        with _emit_lock:
            view = memoryview(data)
            while view:
                n = os.write(_proto_out_fd, view)
                view = view[n:]
    finally:
        if main:
            _state.emitting -= 1
            if _state.held and not _state.emitting and _state.interruptible:
                _state.held = False
                raise KeyboardInterrupt


class _State:
    run_id = None
    busy = False
    # Main thread only: whether an interrupt may end what runs now (a cell's code, not the
    # kernel's own bookkeeping around it), and one held back while an event was being written.
    interruptible = False
    held = False
    emitting = 0


def _on_interrupt(signum, frame):
    if not _state.interruptible:
        return
    if _state.emitting:
        _state.held = True
        return
    raise KeyboardInterrupt


_state = _State()


def _flush_streams():
    for s in (_stdout, _stderr):
        s.flush()


def _event(event_type, /, **fields):
    """Emits an event of the current run, after whatever the run printed so far."""
    _flush_streams()
    event = {"type": event_type, "id": _state.run_id}
    event.update(fields)
    _emit(event)


class _Stream(io.TextIOBase):
    """sys.stdout and sys.stderr of user code: whole lines become "stream" events."""

    def __init__(self, name):
        self.name = name
        self._parts = []
        self._lock = threading.Lock()

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        with self._lock:
            self._parts.append(text)
            pending = "\n" in text
        if pending:
            self._send(complete_lines_only=True)
        return len(text)

    def _send(self, complete_lines_only=False):
        with self._lock:
            text = "".join(self._parts)
            keep = ""
            if complete_lines_only:
                cut = text.rfind("\n") + 1
                text, keep = text[:cut], text[cut:]
            self._parts = [keep] if keep else []
        if text:
            _emit({"type": "stream", "id": _state.run_id, "name": self.name, "text": text})

    def flush(self):
        self._send()

    def isatty(self):
        return False

    @property
    def encoding(self):
        return "utf-8"


_stdout = _Stream("stdout")
_stderr = _Stream("stderr")

# ---- the kova module user code sees ----

kova = types.ModuleType("kova")
kova.__doc__ = "The workstation: data requests, inputs and displays of this kernel."


class HostError(Exception):
    """A data request the workstation could not answer; the message says why."""


class HostTimeout(HostError, TimeoutError):
    """A data request the workstation did not answer in time."""


kova.HostError = HostError
kova.HostTimeout = HostTimeout
kova.inputs = {}

_calls = {}
_calls_lock = threading.Lock()
_call_counter = [0]


def _call_waits():
    """Seconds a request of each kind waits for its answer: the application's own limit of the
    work behind it and 30 s more, as it gives them in KOVA_HOST_CALL_WAITS."""
    try:
        table = json.loads(os.environ.get("KOVA_HOST_CALL_WAITS") or "{}")
        return {str(kind): float(wait) for kind, wait in table.items() if float(wait) > 0}
    except Exception:
        return {}


_waits = _call_waits()
_DEFAULT_WAIT = 90.0


def call(kind, payload=None, **arguments):
    """Asks the workstation for data: call("history", symbol="AAPL", days=30)."""
    if payload is None:
        payload = arguments
    wait = _waits.get(kind, _DEFAULT_WAIT) if isinstance(kind, str) else _DEFAULT_WAIT
    with _calls_lock:
        _call_counter[0] += 1
        call_id = "call-%d" % _call_counter[0]
        waiter = {"event": threading.Event(), "reply": None}
        _calls[call_id] = waiter
    try:
        _flush_streams()
        _emit({"type": "host_call", "id": call_id, "command": kind, "payload": payload})
        waiter["event"].wait(wait)
    finally:
        # An answer that comes after the wait has ended finds no one and is dropped.
        with _calls_lock:
            _calls.pop(call_id, None)
    reply = waiter["reply"]
    if reply is None:
        raise HostTimeout("the workstation did not answer the data request %s within %g seconds" % (kind, wait))
    if reply.get("ok"):
        return reply.get("data")
    raise HostError(reply.get("error") or "the workstation could not answer")


kova.call = call


# ---- named data requests, each one kova.call ----

_PERIOD_DAYS = {"d": 1, "w": 7, "mo": 31, "m": 31, "y": 366}


def _period_days(period):
    """Days back from today that a period such as 5d, 2w, 18mo, 3y, ytd or max covers."""
    text = str(period).strip().lower()
    if text == "max":
        return 7300
    if text == "ytd":
        today = datetime.date.today()
        return (today - datetime.date(today.year, 1, 1)).days + 1
    digits = ""
    while text and text[0].isdigit():
        digits, text = digits + text[0], text[1:]
    if not digits or text not in _PERIOD_DAYS:
        raise ValueError("%r is not a period; write a number and a unit such as 5d, 2w, 18mo or 3y, or ytd or max"
                         % (period,))
    return int(digits) * _PERIOD_DAYS[text]


def history(symbol, period="1y", interval="1d", start=None, end=None, days=None):
    """Price bars as a DataFrame indexed by date: open, high, low, close, volume as Decimal."""
    import decimal
    import pandas as pd
    if days is None:
        if start is not None:
            days = (datetime.date.today() - datetime.date.fromisoformat(str(start))).days + 1
        else:
            days = _period_days(period)
    reply = call("history", symbol=symbol, interval=interval, days=int(days))
    frame = pd.DataFrame(reply["rows"], columns=reply["columns"])
    frame["date"] = pd.to_datetime(frame["date"], utc=True)
    frame = frame.set_index("date")
    for column in ("open", "high", "low", "close", "volume"):
        frame[column] = frame[column].map(decimal.Decimal)
    if start is not None:
        frame = frame[frame.index >= pd.Timestamp(str(start), tz="UTC")]
    if end is not None:
        frame = frame[frame.index < pd.Timestamp(str(end), tz="UTC") + pd.Timedelta(days=1)]
    frame.attrs.update({key: reply[key] for key in ("symbol", "name", "currency", "provider")})
    return frame


def _request(kind, doc):
    def ask(**arguments):
        return call(kind, {key: value for key, value in arguments.items() if value is not None})
    ask.__name__ = kind
    ask.__doc__ = doc
    return ask


kova.history = history
kova.quote = lambda symbol: call("quote", symbol=symbol)
kova.statistics = lambda symbol, period="1y", start=None, end=None: call(
    "statistics", {key: value for key, value in
                   (("symbol", symbol), ("period", period), ("start", start), ("end", end)) if value is not None})
kova.option_chain = lambda symbol, expiry=None: call(
    "optionChain", {key: value for key, value in (("symbol", symbol), ("expiry", expiry)) if value is not None})
kova.option_surface = lambda symbol, metric="iv", axis="strike": call(
    "optionSurface", symbol=symbol, metric=metric, axis=axis)
kova.fundamentals = lambda symbols: call("fundamentals", symbols=[symbols] if isinstance(symbols, str) else list(symbols))
for _name, _kind in (("profile", "profile"), ("financials", "financials"), ("ownership", "ownership"),
                     ("earnings", "earnings"), ("dividends", "dividends"), ("segments", "segments"),
                     ("fundamentals_history", "fundamentalsHistory")):
    setattr(kova, _name, (lambda kind: lambda symbol: call(kind, symbol=symbol))(_kind))
kova.search = _request("search", "Instruments matching a text: search(query=..., limit=20).")
kova.movers = _request("movers", "The day's movers: movers(category='gainers', limit=25).")
kova.calendar = _request("calendar", "Economic events of the coming days: calendar(days=7).")
kova.news = _request("news", "Headlines: news(symbol=None, source=None, query=None, limit=25).")
kova.x_feed = _request("xFeed", "Posts of the followed X accounts: x_feed(handle=None, symbol=None, query=None, limit=50).")
kova.screen = _request("screen", "An equity screen: screen(universe='sp500', sort='marketCap', direction='desc', limit=500).")
kova.members = _request("members", "An index's members: members(index='sp500').")


def _text_or_none(value):
    return None if value is None else str(value)


def declare_input(name, kind="number", default="", label="", options=None, min=None, max=None, step=None,
                  group=None, collapsed=False):
    """Declares an input control of this run and answers its current value (text)."""
    _event("declare_input", name=str(name), kind=str(kind), label=str(label), default=str(default),
           options=[str(o) for o in (options or [])], min=_text_or_none(min), max=_text_or_none(max),
           step=_text_or_none(step), group=_text_or_none(group), collapsed=bool(collapsed))
    return kova.inputs.get(str(name), str(default))


kova.input = declare_input


def _cell(value):
    if value is None:
        return ""
    try:
        import math
        if isinstance(value, float) and math.isnan(value):
            return ""
    except Exception:
        pass
    return str(value)


def table(frame, name=None):
    """Shows a pandas frame (or a list of rows with columns=...) as a table."""
    columns = [str(c) for c in getattr(frame, "columns", [])]
    total = len(frame)
    head = frame.head(TABLE_ROW_LIMIT) if hasattr(frame, "head") else frame[:TABLE_ROW_LIMIT]
    index = getattr(head, "index", None)
    rows = []
    named_index = index is not None and not _is_default_index(index)
    if named_index:
        columns = [str(index.name or "")] + columns
    for position, row in enumerate(head.itertuples(index=named_index, name=None)):
        rows.append([_cell(v) for v in row])
    _event("display_table", name=name, columns=columns, rows=rows, totalRows=total, omittedRows=total - len(rows))


def _is_default_index(index):
    try:
        import pandas
        return isinstance(index, pandas.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None
    except Exception:
        return True


kova.table = table


def image(png_bytes, name=None, mime="image/png"):
    """Shows image bytes."""
    _event("display_image", name=name, mime=mime, base64=base64.b64encode(png_bytes).decode("ascii"))


kova.image = image


def html(text, name=None):
    """Shows a piece of HTML."""
    _event("display_html", name=name, html=str(text))


kova.html = html


def chart(kind, series, title="", name=None):
    """Draws a chart: series is [{"name": ..., "points": [{"time": ..., "value": ...}]}]."""
    out = []
    for s in series:
        points = []
        for p in s.get("points", []):
            point = {"time": str(p["time"])}
            for key in ("value", "open", "high", "low", "close"):
                if p.get(key) is not None:
                    point[key] = str(p[key])
            points.append(point)
        out.append({"name": str(s.get("name", "")), "points": points})
    _event("display_chart", name=name, kind=str(kind), title=str(title), series=out)


kova.chart = chart


def display(value):
    """Shows a value the way a cell's result is shown."""
    _show(value)


kova.display = display
sys.modules["kova"] = kova


def _figure_png(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return buffer.getvalue()


def _show(value):
    if value is None:
        return
    module = type(value).__module__ or ""
    if module.startswith("pandas") and hasattr(value, "itertuples"):
        table(value)
        return
    if module.startswith("pandas") and hasattr(value, "to_frame"):
        table(value.to_frame())
        return
    if module.startswith("matplotlib") and hasattr(value, "savefig"):
        image(_figure_png(value))
        return
    if module.startswith("matplotlib") and hasattr(value, "get_figure") and value.get_figure() is not None:
        image(_figure_png(value.get_figure()))
        return
    if module.startswith("plotly") and hasattr(value, "to_html"):
        html(value.to_html(full_html=False, include_plotlyjs=True))
        return
    bundle = getattr(value, "_repr_mimebundle_", None)
    if callable(bundle):
        try:
            data = bundle()
            if isinstance(data, tuple):
                data = data[0]
            view = data.get("application/vnd.jupyter.widget-view+json") if isinstance(data, dict) else None
            if view and "model_id" in view:
                _event("display_widget", modelId=view["model_id"])
                return
        except Exception:
            pass
    _event("execute_result", text=repr(value))


def _flush_figures():
    """Figures drawn with pyplot during a run are shown at its end, then closed."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is None:
        return
    for number in pyplot.get_fignums():
        figure = pyplot.figure(number)
        image(_figure_png(figure))
    pyplot.close("all")


# ---- comms (the Jupyter widget protocol) ----

_comms = {}


def _buffers_text(buffers):
    return [base64.b64encode(bytes(b)).decode("ascii") for b in (buffers or [])]


try:
    import comm as _comm_package
    from comm.base_comm import BaseComm as _BaseComm, CommManager as _CommManager

    class _KovaComm(_BaseComm):
        def publish_msg(self, msg_type, data=None, metadata=None, buffers=None, **keys):
            if msg_type == "comm_open":
                _comms[self.comm_id] = self
                _event("comm_open", commId=self.comm_id, targetName=keys.get("target_name", self.target_name),
                       data=data or {}, metadata=metadata or {}, buffers=_buffers_text(buffers))
            elif msg_type == "comm_msg":
                _event("comm_msg", commId=self.comm_id, data=data or {}, buffers=_buffers_text(buffers))
            elif msg_type == "comm_close":
                _comms.pop(self.comm_id, None)
                _event("comm_close", commId=self.comm_id)

    _manager = _CommManager()
    _comm_package.create_comm = lambda *args, **kwargs: _KovaComm(*args, **kwargs)
    _comm_package.get_comm_manager = lambda: _manager
except Exception:
    _comm_package = None


def _comm_message(request):
    target = _comms.get(request.get("commId"))
    if target is None:
        return
    buffers = [memoryview(base64.b64decode(b)) for b in request.get("buffers", [])]
    target.handle_msg({"content": {"comm_id": target.comm_id, "data": request.get("data")}, "buffers": buffers,
                       "metadata": {}, "header": {"msg_type": "comm_msg"}})


def _comm_sync():
    """Opens every live widget comm again, with the widget's current state."""
    widgets = {}
    try:
        from ipywidgets import Widget
        from ipywidgets.widgets.widget import _remove_buffers
        widgets = {w.model_id: w for w in list(getattr(Widget, "_active_widgets", {}).values())}
    except Exception:
        _remove_buffers = None
    for comm_id, c in list(_comms.items()):
        if getattr(c, "target_name", None) != "jupyter.widget":
            continue
        widget = widgets.get(comm_id)
        if widget is not None and _remove_buffers is not None:
            state, paths, buffers = _remove_buffers(widget.get_state())
            _event("comm_open", commId=comm_id, targetName="jupyter.widget",
                   data={"state": state, "buffer_paths": paths}, metadata={"version": "2.1.0"},
                   buffers=_buffers_text(buffers))


# ---- running code ----

namespace = {"__name__": "__main__", "__builtins__": builtins, "kova": kova}


def _run(request):
    _state.run_id = request.get("id")
    kova.inputs = dict(request.get("inputs") or {})
    try:
        # Interruptible before busy: the reader signals only a busy kernel, and an interrupt that
        # lands anywhere from here on ends in the handlers below, never with the kernel left busy.
        _state.interruptible = True
        _state.busy = True
        _emit({"type": "status", "state": "busy", "id": _state.run_id})
        tree = ast.parse(request.get("code", ""), filename="<cell>", mode="exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        exec(compile(tree, "<cell>", "exec"), namespace)
        if last is not None:
            value = eval(compile(last, "<cell>", "eval"), namespace)
            if value is not None:
                namespace["_"] = value
                _show(value)
        _flush_figures()
    except BaseException as error:  # noqa: B902 - the run's own failure, KeyboardInterrupt included
        _state.interruptible = False
        if isinstance(error, SystemExit):
            _flush_streams()
            os._exit(error.code if isinstance(error.code, int) else 0)
        lines = traceback.format_exception(type(error), error, error.__traceback__)
        # The kernel's own frame is of no interest to the cell's author.
        lines = [line for line in lines if "kova_kernel.py" not in line]
        _event("error", ename=type(error).__name__, evalue=str(error), traceback=lines)
    finally:
        _state.interruptible = False
        _state.held = False
        _flush_streams()
        _state.busy = False
        _emit({"type": "execute_reply", "id": _state.run_id})
        _emit({"type": "status", "state": "idle", "id": _state.run_id})
        _state.run_id = None


# ---- completion and inspection, answered by the reader thread ----


def _token_before(code, cursor):
    start = cursor
    while start > 0 and (code[start - 1].isalnum() or code[start - 1] in "_."):
        start -= 1
    return start, code[start:cursor]


def _complete(request):
    code = request.get("code", "")
    cursor = max(0, min(int(request.get("cursor", 0)), len(code)))
    start, text = _token_before(code, cursor)
    matches = []
    if "." in text:
        base, _, prefix = text.rpartition(".")
        obj = _lookup(base)
        if obj is not _missing:
            names = sorted(set(dir(obj)))
            matches = [base + "." + n for n in names if n.startswith(prefix) and (prefix.startswith("_") or not n.startswith("_"))]
    else:
        completer = rlcompleter.Completer(namespace)
        seen = set()
        state = 0
        while True:
            try:
                found = completer.complete(text, state)
            except Exception:
                found = None
            if found is None:
                break
            found = found.rstrip("(")
            if found not in seen:
                seen.add(found)
                matches.append(found)
            state += 1
    _emit({"type": "complete_reply", "id": request.get("id", ""), "matches": matches,
           "replaceStart": start, "replaceEnd": cursor})


_missing = object()


def _lookup(dotted):
    """The object a dotted name refers to, without running any property or attribute hook."""
    parts = dotted.split(".")
    if not parts or not all(p.isidentifier() for p in parts):
        return _missing
    if parts[0] in namespace:
        obj = namespace[parts[0]]
    elif hasattr(builtins, parts[0]):
        obj = getattr(builtins, parts[0])
    else:
        return _missing
    for part in parts[1:]:
        try:
            obj = _inspect.getattr_static(obj, part)
        except AttributeError:
            return _missing
        if isinstance(obj, (staticmethod, classmethod)):
            obj = obj.__func__
    return obj


def _inspect_text(request):
    code = request.get("code", "")
    cursor = max(0, min(int(request.get("cursor", 0)), len(code)))
    end = cursor
    while end < len(code) and (code[end].isalnum() or code[end] == "_"):
        end += 1
    start, name = _token_before(code, end)
    name = name.strip(".")
    text = ""
    if name and not keyword.iskeyword(name):
        obj = _lookup(name)
        if obj is not _missing:
            header = name
            try:
                if callable(obj):
                    header += str(_inspect.signature(obj))
            except (TypeError, ValueError):
                pass
            kind = type(obj).__name__
            doc = _inspect.getdoc(obj) or ""
            text = header + "\n" + kind + ("\n\n" + doc if doc else "")
    _emit({"type": "inspect_reply", "id": request.get("id", ""), "text": text})


# ---- the reader thread ----

_work = queue.Queue()


def _interrupt():
    if _state.busy:
        signal.pthread_kill(_main_ident, signal.SIGINT)


def _reader():
    for raw in _proto_in:
        try:
            request = json.loads(raw.decode("utf-8"))
            kind = request.get("type")
        except Exception:
            continue
        if kind == "execute_request":
            _work.put(("run", request))
        elif kind == "interrupt_request":
            _interrupt()
        elif kind == "shutdown_request":
            _emit({"type": "status", "state": "shutdown"})
            os._exit(0)
        elif kind == "complete_request":
            try:
                _complete(request)
            except Exception:
                _emit({"type": "complete_reply", "id": request.get("id", ""), "matches": [],
                       "replaceStart": request.get("cursor", 0), "replaceEnd": request.get("cursor", 0)})
        elif kind == "inspect_request":
            try:
                _inspect_text(request)
            except Exception:
                _emit({"type": "inspect_reply", "id": request.get("id", ""), "text": ""})
        elif kind == "host_reply":
            with _calls_lock:
                waiter = _calls.pop(request.get("id"), None)
            if waiter is not None:
                waiter["reply"] = request
                waiter["event"].set()
        elif kind == "comm_msg":
            _work.put(("comm", request))
        elif kind == "comm_sync":
            _work.put(("sync", request))
    # The application is gone (or closed our input): so is the kernel.
    os._exit(0)


def main():
    sys.stdout = _stdout
    sys.stderr = _stderr
    signal.signal(signal.SIGINT, _on_interrupt)
    threading.Thread(target=_reader, name="kova-reader", daemon=True).start()
    version = "%d.%d.%d" % sys.version_info[:3]
    _emit({"type": "status", "state": "idle", "python": version, "protocol": PROTOCOL})
    while True:
        try:
            kind, request = _work.get()
        except KeyboardInterrupt:
            continue
        try:
            if kind == "run":
                _run(request)
            elif kind == "comm":
                _comm_message(request)
            elif kind == "sync":
                _comm_sync()
        except KeyboardInterrupt:
            continue
        except Exception:
            traceback.print_exc(file=sys.__stderr__)


if __name__ == "__main__":
    main()
