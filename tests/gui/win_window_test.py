#!/usr/bin/env python3
"""The Windows program's real window, under wine on a virtual X server.

Starts Xvfb on a free display and vadro.exe under wine, in a wine prefix of
the test's own, and works the window as a person would, with xdotool: the
window and its controls as the program shows them, real traffic relayed from
a client here through the wine process to a backend here (every byte value,
compared by hash), the button stopping and starting the mapping, typing into
the fields, the link label's colours, the message box of a start on a
port in use, and the message boxes of --version, --help and an unknown
option. What the window shows is read back by vadro_window_probe, run in
the same wine session, and from screenshots, which are saved for a person to
look at.

Every wait is bounded, and the whole test has a time limit of its own,
below CTest's, so that it always reaches its clean-up: the prefix's wine
server is stopped (wineserver -k), which ends this test's wine processes and
no others, and Xvfb is ended. Should the test itself be killed, its children
die with it (parent-death signal) and wine's server then ends on its own.
Loopback only (127.0.0.1); every port is picked by the system.
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

STOPPED = "Ligar"
MAPPING = "Desligar"
BIND_ERROR = "Could not bind socket. Address and port are already in use."

# The window as stored with the program, in its client area.
CLIENT_SIZE = [205, 156]
BUTTON = (120, 120, 75, 25)
EPORTLOC = (72, 80, 121, 21)
EHOST = (72, 12, 121, 21)
EPORT = (72, 40, 121, 21)
SHAPE = (12, 123, 98, 20)
BEVEL1 = (8, 68, 185, 5)
LINK = (76, 126, 30, 13)
LABELS = {"Host:": (40, 16, 25, 13), "Porta:": (37, 44, 28, 13), "Porta Local:": (8, 84, 57, 13)}

WS_CAPTION = 0x00C00000
WS_SYSMENU = 0x00080000
WS_THICKFRAME = 0x00040000
WS_MINIMIZEBOX = 0x00020000
WS_MAXIMIZEBOX = 0x00010000

# The main colour of the program's icon (packaging/icons/vadro-16.png: 114
# of its 256 pixels).
ICON_BLUE = (0x1F, 0x5F, 0x8B)

BLUE = (0, 0, 255)
RED = (255, 0, 0)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


class Abort(Exception):
    """A check failed that the rest of a scenario depends on."""


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print(f"ok: {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAILED: {what}" + (f" ({detail})" if detail else ""), flush=True)
        return condition

    def require(self, condition, what, detail=""):
        if not self.expect(condition, what, detail):
            raise Abort(what)


CHECKS = Checks()


# The end of the whole test's time (time.monotonic()); set by main.
DEADLINE = float("inf")


def bounded(seconds):
    """A wait of at most that long that also ends with the test's time;
    once that is up, the scenario ends here."""
    left = DEADLINE - time.monotonic()
    if left <= 0:
        CHECKS.require(False, "within the test's time limit")
    return min(seconds, left)


# Children die with the test, even when it is killed without warning.
DIE_WITH_TEST = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def wait_until(predicate, seconds, interval=0.25):
    """The predicate's first true value within the time, or its last value."""
    deadline = time.monotonic() + bounded(seconds)
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---- Network -----------------------------------------------------------

def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3):
            return True
    except OSError:
        return False


class EchoBackend:
    """The mapped-to server: echoes every connection and keeps the length
    and SHA-256 of what each one brought."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.finished = []
        self.stopping = threading.Event()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        digest = hashlib.sha256()
        length = 0
        conn.settimeout(120)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                digest.update(data)
                length += len(data)
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.finished.append((length, digest.hexdigest()))

    def received(self, length, hexdigest):
        with self.lock:
            return (length, hexdigest) in self.finished

    def close(self):
        self.stopping.set()
        self.listener.close()


def payload(seed, size=1 << 20):
    # Every byte value in order, then random bytes.
    return bytes(range(256)) * 16 + random.Random(seed).randbytes(size)


def relay(port, data, seconds=90):
    """Sends data through the mapper and reads the echo; the connection stays
    open. Returns (socket, echo)."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.settimeout(seconds)
    echo = bytearray()

    def read():
        try:
            while len(echo) < len(data):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                echo.extend(chunk)
        except OSError:
            return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        conn.sendall(data)
    except OSError:
        pass
    reader.join(seconds)
    return conn, bytes(echo)


def check_relays(backend, port, label, connections=3):
    """Several connections at once, each sending every byte value; both the
    backend and the client must see exactly what was sent."""
    results = [None] * connections

    def one(index):
        data = payload(f"{label}-{index}")
        conn, echo = relay(port, data)
        results[index] = (conn, data, echo)

    workers = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(connections)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(bounded(120))
    kept = []
    for index, result in enumerate(results):
        if result is None:
            CHECKS.expect(False, f"{label}: connection {index} relayed", "no result in time")
            continue
        conn, data, echo = result
        want = hashlib.sha256(data).hexdigest()
        CHECKS.expect(hashlib.sha256(echo).hexdigest() == want and len(echo) == len(data),
                      f"{label}: connection {index} echoed all {len(data)} bytes unchanged",
                      f"got {len(echo)} bytes")
        kept.append((conn, data))
    # The backend records a connection when it ends: close all but the first,
    # which later checks that stopping the mapper closes a live connection.
    for conn, _ in kept[1:]:
        conn.close()
    for conn, data in kept[1:]:
        want = hashlib.sha256(data).hexdigest()
        CHECKS.expect(wait_until(lambda: backend.received(len(data), want), 30),
                      f"{label}: the backend received those {len(data)} bytes unchanged")
    return kept[0][0] if kept else None


def closed_by_peer(conn, seconds=30):
    conn.settimeout(seconds)
    try:
        return conn.recv(1) == b""
    except (ConnectionResetError, ConnectionAbortedError):
        return True
    except OSError:
        return False
    finally:
        conn.close()


# ---- Screen ------------------------------------------------------------

class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @staticmethod
    def from_ppm(data):
        # P6 <width> <height> <maxval>, then the pixels.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("unexpected screenshot format")
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, data[pos + 1:pos + 1 + width * height * 3])

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def count(self, left, top, width, height, color):
        return sum(1 for y in range(top, top + height) for x in range(left, left + width)
                   if self.pixel(x, y) == color)

    def crop(self, left, top, right, bottom):
        left, top = max(0, left), max(0, top)
        right, bottom = min(self.width, right), min(self.height, bottom)
        rows = [self.rgb[(y * self.width + left) * 3:(y * self.width + right) * 3] for y in range(top, bottom)]
        return Image(right - left, bottom - top, b"".join(rows))

    def save_png(self, path):
        header = f"P6\n{self.width} {self.height}\n255\n".encode()
        subprocess.run(["convert", "ppm:-", path], input=header + self.rgb, check=True, timeout=30)


class CursorImage(ctypes.Structure):
    # XFixesCursorImage (XFixes 2 and later).
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def cursor_name(display):
    """The name of the X cursor shown now. Wine shows the system's cursors as
    the X cursors of the same shape: hand2, left_ptr (arrow), xterm (I-beam)."""
    x11 = ctypes.CDLL("libX11.so.6")
    xfixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return None
    try:
        image = xfixes.XFixesGetCursorImage(connection)
        if not image:
            return None
        name = image.contents.name
        x11.XFree(image)
        return name.decode() if name else ""
    finally:
        x11.XCloseDisplay(connection)


class Session:
    """The virtual display, the wine prefix, and the programs run in them."""

    def __init__(self, args):
        self.args = args
        self.env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all")
        self.env.pop("DISPLAY", None)
        self.xvfb = None
        self.anchor = None
        self.shot_dir = args.screenshots

    def quiet(self, command, seconds, cleaning=False):
        """Runs a tool to its end within the time (within the test's time
        unless it cleans up); its exit status, or None."""
        try:
            return subprocess.run(DIE_WITH_TEST + command, env=self.env,
                                  timeout=seconds if cleaning else max(1.0, bounded(seconds)),
                                  check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        except subprocess.TimeoutExpired:
            return None

    def start(self):
        for tool in ("Xvfb", "xdotool", "import", "convert", "wine", "wineserver"):
            CHECKS.require(shutil.which(tool) is not None, f"{tool} is installed")
        # A fresh prefix takes from seconds to minutes (wineboot), depending
        # on the machine's load. Wine then draws the window frames itself,
        # as there is no window manager to draw them.
        self.quiet(["wineserver", "-k"], 60)
        started = time.monotonic()
        try:
            made = subprocess.run(DIE_WITH_TEST + [self.args.wine_run], env=self.env, timeout=max(1.0, bounded(600)),
                                  check=False).returncode
        except subprocess.TimeoutExpired:
            made = None
        CHECKS.require(made == 0, "wine prefix ready", self.args.prefix)
        marker = os.path.join(self.args.prefix, ".vadro-window-frames")
        if not os.path.exists(marker):
            setting = self.quiet([self.args.wine_run, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v",
                                  "Decorated", "/d", "N", "/f"], 300)
            CHECKS.require(setting == 0, "wine draws the window frames")
            open(marker, "w").close()
        print(f"prefix ready in {time.monotonic() - started:.1f} s", flush=True)

        # Xvfb picks a free display and writes its number to the pipe.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(DIE_WITH_TEST + ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                                      "1280x1024x24", "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + bounded(60)
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        CHECKS.require(number.strip().isdigit(), "Xvfb started")
        self.env["DISPLAY"] = ":" + number.strip().decode()
        os.makedirs(self.shot_dir, exist_ok=True)

    def open_wine(self):
        """A wine session of its own for the next scenario, up and idle.

        Two programs that start a session at the same moment (the tool and
        a probe) can leave one of them waiting for the desktop for good; a
        session started without a display never shows a window. So no
        earlier session may be left (the prefix was made without one), and
        the probe's hold mode alone starts the new one and keeps it up."""
        self.close_wine()
        started = time.monotonic()
        self.anchor = subprocess.Popen(DIE_WITH_TEST + [self.args.wine_run, self.args.probe, "hold"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = b""
        deadline = time.monotonic() + bounded(300)
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.anchor.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.anchor.stdout.fileno(), 64)
                if not chunk:
                    break
                line += chunk
        CHECKS.require(line.strip() == b"ready", "wine session up", f"after {time.monotonic() - started:.1f} s")
        print(f"wine session up in {time.monotonic() - started:.1f} s", flush=True)

    def close_wine(self):
        """Ends the session: every program in this prefix, and its server."""
        if self.anchor is not None:
            try:
                self.anchor.stdin.close()
                self.anchor.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.anchor.kill()
                self.anchor.wait(10)
            self.anchor.stdout.close()
            self.anchor = None
        self.quiet(["wineserver", "-k"], 60, cleaning=True)
        # -k does not wait; a program started meanwhile would join the old
        # session as it goes down.
        self.quiet(["wineserver", "-w"], 60, cleaning=True)

    def stop(self):
        self.close_wine()
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait(10)

    def vadro(self, *arguments, log_name):
        log = open(os.path.join(self.shot_dir, log_name), "wb")
        return subprocess.Popen(DIE_WITH_TEST + [self.args.wine_run, self.args.program, *arguments], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def probe(self, *arguments):
        try:
            done = subprocess.run(DIE_WITH_TEST + [self.args.wine_run, self.args.probe, *arguments],
                                  env=self.env, capture_output=True, timeout=60, check=False)
        except subprocess.TimeoutExpired:
            return None
        if arguments:
            return done.returncode == 0
        try:
            return json.loads(done.stdout)
        except ValueError:
            return None

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool", *arguments], env=self.env, capture_output=True, text=True,
                              timeout=30, check=False).stdout

    def grab(self):
        shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env,
                              capture_output=True, timeout=30, check=True)
        return Image.from_ppm(shot.stdout)

    def screenshot(self, window, name):
        left, top, right, bottom = window["rect"]
        path = os.path.join(self.shot_dir, name + ".png")
        self.grab().crop(left, top, right, bottom).save_png(path)
        CHECKS.expect(os.path.getsize(path) > 0, f"screenshot {path}")

    def click(self, window, x, y):
        """A left click at (x, y) of the window's client area."""
        ox, oy = window["origin"]
        self.xdotool("mousemove", "--sync", str(ox + x), str(oy + y), "click", "1")

    def double_click(self, window, x, y):
        """Two left clicks at (x, y) without a pause: the second comes within
        the double-click time."""
        ox, oy = window["origin"]
        self.xdotool("mousemove", "--sync", str(ox + x), str(oy + y), "click", "--repeat", "2", "--delay", "60", "1")

    def cursor(self):
        return cursor_name(self.env["DISPLAY"])

    def move(self, window, x, y):
        ox, oy = window["origin"]
        self.xdotool("mousemove", "--sync", str(ox + x), str(oy + y))


# ---- What the probe reports ------------------------------------------------

def main_window(state):
    if state is None:
        return None
    for window in state["windows"]:
        if window["text"] == "Vadro" and window["client"] == CLIENT_SIZE and window["class"] != "#32770":
            return window
    return None


def message_box(state):
    if state is None:
        return None
    for window in state["windows"]:
        if window["text"] == "Vadro" and window["class"] == "#32770":
            return window
    return None


def child_at(window, bounds):
    left, top, width, height = bounds
    for child in window["children"]:
        if child["rect"] == [left, top, left + width, top + height]:
            return child
    return None


def looks(window):
    """Button caption, edit texts and whether the edits are enabled."""
    button = child_at(window, BUTTON)
    edits = [child_at(window, bounds) for bounds in (EHOST, EPORT, EPORTLOC)]
    if button is None or None in edits:
        return None
    return {
        "caption": button["text"],
        "texts": [edit["text"] for edit in edits],
        "enabled": [edit["enabled"] for edit in edits],
    }


def focused(window):
    for name, bounds in (("Button1", BUTTON), ("Eportloc", EPORTLOC), ("Ehost", EHOST), ("Eport", EPORT)):
        child = child_at(window, bounds)
        if child is not None and child["hwnd"] == window["focus"]:
            return name
    return None


def center(bounds):
    left, top, width, height = bounds
    return left + width // 2, top + height // 2


# ---- Scenarios ---------------------------------------------------------------

def wait_main(session, seconds, predicate=lambda window: True):
    def ready():
        window = main_window(session.probe())
        return window if window is not None and predicate(window) else None
    return wait_until(ready, seconds, interval=0.5)


def check_window(session, window, state):
    CHECKS.expect(window["client"] == CLIENT_SIZE, "client area is 205 x 156", str(window["client"]))
    style = window["style"]
    CHECKS.expect(style & WS_CAPTION == WS_CAPTION and style & WS_SYSMENU and style & WS_MINIMIZEBOX,
                  "title bar with system menu and minimize button", hex(style))
    CHECKS.expect(not style & (WS_MAXIMIZEBOX | WS_THICKFRAME), "no maximize button, fixed size", hex(style))
    left, top, right, bottom = window["rect"]
    width, height = state["screen"]
    CHECKS.expect(abs((left + right) - width) <= 1 and abs((top + bottom) - height) <= 1,
                  "centred on the desktop", f"{window['rect']} on {width} x {height}")
    # Tab order: the button, then the local port, the host and the port.
    order = [child["rect"] for child in window["children"]]
    wanted = [[l, t, l + w, t + h] for (l, t, w, h) in (BUTTON, EPORTLOC, EHOST, EPORT)]
    CHECKS.expect(order == wanted, "controls at their places, in tab order", str(order))
    classes = [child["class"].lower() for child in window["children"]]
    CHECKS.expect(classes == ["button", "edit", "edit", "edit"], "a push button and three edits", str(classes))


def check_painting(session, window, state, link_color):
    """The controls without a window of their own, and the colours."""
    image = session.grab()
    ox, oy = window["origin"]
    colors = {name: tuple(value) for name, value in state["colors"].items()}

    def at(x, y):
        return image.pixel(ox + x, oy + y)

    CHECKS.expect(at(2, 2) == colors["btnface"], "form in the button-face colour", f"{at(2, 2)} {colors['btnface']}")
    sl, st, sw, sh = SHAPE
    CHECKS.expect(at(sl + 1, st + 1) == WHITE and at(sl + sw - 2, st + sh - 2) == WHITE, "shape filled white")
    corners = [at(sl, st), at(sl + sw - 1, st), at(sl, st + sh - 1), at(sl + sw - 1, st + sh - 1)]
    CHECKS.expect(all(c == BLACK for c in corners) and at(sl + 1, st) == BLACK and at(sl, st + 1) == BLACK,
                  "shape outlined black, one pixel", str(corners))
    bl, bt, bw, bh = BEVEL1
    CHECKS.expect(at(bl + bw // 2, bt) == colors["btnshadow"] and at(bl, bt + 2) == colors["btnshadow"]
                  and at(bl + bw // 2, bt + bh - 1) == colors["btnhighlight"]
                  and at(bl + bw - 1, bt + 2) == colors["btnhighlight"]
                  and at(bl + bw // 2, bt + 2) == colors["btnface"],
                  "bevel a lowered box (shadow above and left, light below and right)")
    # The captions fit the widths the window was laid out for: the font has
    # the right size.
    for caption, (left, top, width, height) in LABELS.items():
        xs = [x for y in range(top, top + height) for x in range(left - 10, left + width + 10)
              if at(x, y) == colors["windowtext"]]
        CHECKS.expect(xs and min(xs) >= left and max(xs) < left + width,
                      f"label '{caption}' drawn within its place", f"x {min(xs, default=None)}..{max(xs, default=None)}")
    ll, lt, lw, lh = LINK
    count = image.count(ox + ll, oy + lt, lw, lh, link_color)
    CHECKS.expect(count > 10, f"link label in {'red' if link_color == RED else 'blue'}", f"{count} pixels")
    # An underline is an unbroken run under the letters.
    runs = [sum(1 for x in range(ll, ll + lw) if at(x, y) == link_color) for y in range(lt + 8, lt + lh)]
    CHECKS.expect(max(runs) >= 20, "link label underlined", str(runs))


def link_color_is(session, window, color):
    image = session.grab()
    ox, oy = window["origin"]
    ll, lt, lw, lh = LINK
    return image.count(ox + ll, oy + lt, lw, lh, color) > 10


def check_icon(session, window):
    """The program's icon at the left end of the title bar that wine draws."""
    left, top, right, bottom = window["rect"]
    ox, oy = window["origin"]
    image = session.grab()
    strip = (left, top, min(right, left + 40), oy)
    count = sum(1 for y in range(strip[1], strip[3]) for x in range(strip[0], strip[2])
                if all(abs(a - b) <= 8 for a, b in zip(image.pixel(x, y), ICON_BLUE)))
    CHECKS.expect(count >= 60, "the program's icon in the title bar", f"{count} pixels of its blue")
    path = os.path.join(session.shot_dir, "title-bar-icon.png")
    image.crop(left, top, right, oy).save_png(path)


def type_keys(session, *keys):
    session.xdotool("key", "--delay", "50", *keys)


def scenario_mapping(session):
    backend = EchoBackend()
    local = unused_port()
    vadro = session.vadro("127.0.0.1", str(backend.port), str(local), log_name="vadro-mapping.log")
    live = None
    try:
        started = time.monotonic()
        window = wait_main(session, 300)
        CHECKS.require(window is not None, "a window titled Vadro with the client area 205 x 156")
        print(f"the window came after {time.monotonic() - started:.1f} s", flush=True)
        state = session.probe()
        window = main_window(state)
        CHECKS.require(window is not None, "the window is still there")
        CHECKS.expect(session.xdotool("search", "--name", "^Vadro$").split() != [],
                      "xdotool finds the window by its title")
        check_window(session, window, state)
        CHECKS.expect(looks(window) == {"caption": MAPPING, "texts": ["127.0.0.1", str(backend.port), str(local)],
                                        "enabled": [False, False, False]},
                      "started from the command line: mapping looks, fields filled", str(looks(window)))
        CHECKS.expect(focused(window) == "Button1", "Button1 has the focus", str(focused(window)))
        CHECKS.require(wait_until(lambda: accepts(local), 30), "the local port accepts")

        live = check_relays(backend, local, "first start")
        session.screenshot(window, "mapping")
        check_painting(session, window, state, BLUE)
        check_icon(session, window)

        # The link label: red under the mouse, blue again when it leaves;
        # a click hands the link to the shell, whatever comes of it.
        session.move(window, 60, 150)
        CHECKS.expect(wait_until(lambda: session.cursor() == "left_ptr", 10), "arrow cursor over the form",
                      str(session.cursor()))
        session.move(window, *center(LINK))
        CHECKS.expect(wait_until(lambda: link_color_is(session, window, RED), 10), "link label red under the mouse")
        CHECKS.expect(wait_until(lambda: session.cursor() == "hand2", 10), "hand cursor over the link label",
                      str(session.cursor()))
        session.screenshot(window, "link-hover")
        session.click(window, *center(LINK))
        time.sleep(1)
        session.move(window, 60, 150)
        CHECKS.expect(wait_until(lambda: link_color_is(session, window, BLUE), 10),
                      "link label blue again after the mouse left")
        session.screenshot(window, "link-visited")
        CHECKS.expect(vadro.poll() is None, "still running after the link was clicked")

        # Stop: the port no longer accepts, a live relayed connection ends.
        session.click(window, *center(BUTTON))
        idle = wait_main(session, 60, lambda w: looks(w) is not None and looks(w)["caption"] == STOPPED)
        CHECKS.require(idle is not None, "the button click stops the mapping (caption Ligar)")
        CHECKS.expect(looks(idle)["enabled"] == [True, True, True], "fields enabled when stopped")
        CHECKS.expect(wait_until(lambda: not accepts(local), 30), "the local port no longer accepts")
        if live is not None:
            CHECKS.expect(closed_by_peer(live), "stopping closed the relayed connection")
            live = None
        session.screenshot(idle, "idle")

        # Tab goes through the controls in their tab order.
        CHECKS.expect(focused(idle) == "Button1", "the clicked button has the focus", str(focused(idle)))
        seen = []
        for _ in range(4):
            type_keys(session, "Tab")
            seen.append(focused(main_window(session.probe()) or idle))
        CHECKS.expect(seen == ["Eportloc", "Ehost", "Eport", "Button1"], "Tab order Eportloc, Ehost, Eport, Button1",
                      str(seen))

        # Typing into the port: the local port follows every keystroke.
        port_text = str(backend.port)
        session.click(idle, EPORT[0] + EPORT[2] - 8, EPORT[1] + 10)
        type_keys(session, "End", "BackSpace")
        now = looks(main_window(session.probe()) or idle)
        CHECKS.expect(now["texts"][1:] == [port_text[:-1], port_text[:-1]], "the local port follows the port", str(now))
        type_keys(session, port_text[-1])
        now = looks(main_window(session.probe()) or idle)
        CHECKS.expect(now["texts"][1:] == [port_text, port_text], "and again after typing", str(now))

        # A local port typed afterwards is kept, and the next start uses it.
        second = unused_port()
        session.click(idle, EPORTLOC[0] + EPORTLOC[2] - 8, EPORTLOC[1] + 10)
        type_keys(session, "End", *["BackSpace"] * 8, *list(str(second)))
        now = looks(main_window(session.probe()) or idle)
        CHECKS.expect(now["texts"] == ["127.0.0.1", port_text, str(second)], "a typed local port is kept", str(now))

        session.click(idle, *center(BUTTON))
        again = wait_main(session, 60, lambda w: looks(w) is not None and looks(w)["caption"] == MAPPING)
        CHECKS.require(again is not None, "a second click starts the mapping again (caption Desligar)")
        CHECKS.expect(wait_until(lambda: accepts(second), 30), "the typed local port accepts")
        CHECKS.expect(not accepts(local), "the first local port stays closed")
        live = check_relays(backend, second, "second start")

        # Two clicks without a pause: each one counts, so the mapping stops
        # (the relayed connection ends) and starts again.
        session.double_click(again, *center(BUTTON))
        if live is not None:
            CHECKS.expect(closed_by_peer(live), "the first of two quick clicks stopped the mapping")
            live = None
        quick = wait_main(session, 30, lambda w: looks(w) is not None and looks(w)["caption"] == MAPPING)
        CHECKS.require(quick is not None, "the second of two quick clicks starts the mapping again (caption Desligar)",
                       str(looks(main_window(session.probe()) or again)))
        CHECKS.expect(wait_until(lambda: accepts(second), 30), "the local port accepts after two quick clicks")
        live = check_relays(backend, second, "after two quick clicks")

        # Closing the window stops the mapping and ends the program.
        CHECKS.expect(session.probe("close", str(again["hwnd"])), "close request sent")
        try:
            code = vadro.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        CHECKS.expect(code == 0, "closing the window ends the program with status 0", str(code))
        if live is not None:
            CHECKS.expect(closed_by_peer(live), "closing closed the relayed connection")
            live = None
        CHECKS.expect(not accepts(second), "nothing listens after the program ended")
    finally:
        if live is not None:
            live.close()
        if vadro.poll() is None:
            vadro.kill()
            vadro.wait(30)
        backend.close()


def scenario_port_in_use(session):
    backend = EchoBackend()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    vadro = session.vadro("127.0.0.1", str(backend.port), str(port), log_name="vadro-port-in-use.log")
    try:
        started = time.monotonic()
        box = wait_until(lambda: message_box(session.probe()), 300, interval=0.5)
        CHECKS.require(box is not None, "a message box titled Vadro")
        print(f"the message box came after {time.monotonic() - started:.1f} s", flush=True)
        texts = [child["text"] for child in box["children"]]
        CHECKS.expect(BIND_ERROR in texts, "it shows that the port is in use", str(texts))
        CHECKS.expect(session.xdotool("search", "--name", "^Vadro$").split() != [],
                      "xdotool finds the message box by its title")
        CHECKS.expect(main_window(session.probe()) is None, "the main window comes only after the message")
        time.sleep(0.5)
        session.screenshot(box, "start-failed-message")

        ok = [child for child in box["children"] if child["class"].lower() == "button" and child["text"] == "OK"]
        CHECKS.require(ok != [], "the message box has an OK button")
        left, top, right, bottom = ok[0]["rect"]
        session.click(box, (left + right) // 2, (top + bottom) // 2)
        window = wait_main(session, 60)
        CHECKS.require(window is not None, "the main window after the message")
        CHECKS.expect(looks(window) == {"caption": STOPPED, "texts": ["127.0.0.1", str(backend.port), str(port)],
                                        "enabled": [True, True, True]},
                      "idle looks with the fields filled", str(looks(window)))
        CHECKS.expect(vadro.poll() is None, "still running")
        time.sleep(0.5)
        session.screenshot(window, "start-failed-idle")

        CHECKS.expect(session.probe("close", str(window["hwnd"])), "close request sent")
        try:
            code = vadro.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        CHECKS.expect(code == 0, "closing the window ends the program with status 0", str(code))
    finally:
        if vadro.poll() is None:
            vadro.kill()
            vadro.wait(30)
        busy.close()
        backend.close()


def scenario_command_line(session):
    """--version, --help, an unknown option and a port that is not a port
    number: each answered in a message box (a window program has no
    console), no main window, and the exit status of the same command line
    on Linux."""
    for arguments, status, start, name in (
            (["--version"], 0, "vadro ", "version"),
            (["127.0.0.1", "1", "--help"], 0, "usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]", "help"),
            (["--bogus", "127.0.0.1", "1"], 2, "vadro: unknown option --bogus", "unknown-option"),
            (["127.0.0.1", "http"], 2, "vadro: PORT must be a whole number from 1 to 65535", "not-a-port")):
        vadro = session.vadro(*arguments, log_name=f"vadro-{name}.log")
        try:
            box = wait_until(lambda: message_box(session.probe()), 300, interval=0.5)
            CHECKS.require(box is not None, f"{name}: a message box titled Vadro")
            # The screen here is larger; the box must fit the smallest one
            # still common, or its OK button lies off screen there.
            left, top, right, bottom = box["rect"]
            CHECKS.expect(right - left <= 1024 and bottom - top <= 768, f"{name}: the box fits a 1024 x 768 screen",
                          str(box["rect"]))
            texts = [child["text"] for child in box["children"]]
            CHECKS.expect(any(text.startswith(start) for text in texts), f"{name}: it shows {start!r}", str(texts))
            if name != "version":
                CHECKS.expect(any("--listen ADDRESS" in text for text in texts), f"{name}: with the options",
                              str(texts))
            CHECKS.expect(main_window(session.probe()) is None, f"{name}: no main window")
            time.sleep(0.5)
            session.screenshot(box, f"command-line-{name}")
            ok = [child for child in box["children"] if child["class"].lower() == "button" and child["text"] == "OK"]
            CHECKS.require(ok != [], f"{name}: the message box has an OK button")
            left, top, right, bottom = ok[0]["rect"]
            session.click(box, (left + right) // 2, (top + bottom) // 2)
            try:
                code = vadro.wait(60)
            except subprocess.TimeoutExpired:
                code = None
            CHECKS.expect(code == status, f"{name}: exit status {status} after OK", str(code))
        finally:
            if vadro.poll() is None:
                vadro.kill()
                vadro.wait(30)


def end_on_signal(number, _frame):
    # Through the clean-up, as on any other failure.
    raise SystemExit(f"ended by signal {number}")


def main():
    global DEADLINE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine-run", required=True, help="the build's wine wrapper (cmake/wine-run.in)")
    parser.add_argument("--prefix", required=True, help="wine prefix of this test alone (made if missing)")
    parser.add_argument("--program", required=True, help="vadro.exe")
    parser.add_argument("--probe", required=True, help="vadro_window_probe.exe")
    parser.add_argument("--screenshots", required=True, help="folder for screenshots and logs")
    parser.add_argument("--time-limit", type=float, default=1000,
                        help="seconds for the whole test, clean-up excluded (keep it below CTest's)")
    parser.add_argument("--only", action="append", default=[],
                        help="run only this scenario (by name, without scenario_); repeatable")
    args = parser.parse_args()
    started = time.monotonic()
    DEADLINE = started + args.time_limit
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_on_signal)

    session = Session(args)
    try:
        session.start()
        scenarios = (scenario_mapping, scenario_port_in_use, scenario_command_line)
        for scenario in [s for s in scenarios if not args.only or s.__name__[len("scenario_"):] in args.only]:
            print(f"--- {scenario.__name__}", flush=True)
            try:
                # No program of one scenario may linger into the next.
                session.open_wine()
                scenario(session)
            except Abort:
                pass
            except Exception as error:  # an unexpected answer: report it, go on
                traceback.print_exc()
                CHECKS.expect(False, f"{scenario.__name__} ran to its end", repr(error))
    except Abort:
        pass
    finally:
        session.stop()
    print(f"window checks passed: {CHECKS.passed}, failed: {CHECKS.failed} "
          f"in {time.monotonic() - started:.1f} s", flush=True)
    return 0 if CHECKS.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
