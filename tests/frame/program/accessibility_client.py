#!/usr/bin/python3
"""Reads the running program as a screen reader does (pyatspi over AT-SPI)
through one simulated upgrade, driven by the keyboard alone:

  B2      the install button is enabled, named by its text and has the
          keyboard focus; the status line is a notification and each new
          status is announced (shown, which a screen reader speaks); the
          hidden progress bar has no name of a text it does not show
  Enter   starts the upgrade
  write   the progress bar is named by its text, has the keyboard focus and
          its value is readable and rises; the install button it covers is
          neither shown nor focusable
  B5      the bar is named "Waiting for the unit"
  check   the bar is named "Reading back N%" and its value is N percent
  B6      the bar reads "Done. Disconnect USB cable." at 100 and has the
          focus; the new status was announced

Also the window's icon as X11 carries it (_NET_WM_ICON). Prints one line per
check; exits 1 when one fails.

  accessibility_client.py PROGRAM LOG
"""
import ctypes
import ctypes.util
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

PROGRAM = sys.argv[1]
LOG = sys.argv[2]  # what the program writes, shown when a check fails
TITLE = "Lumetra Firmware Upgrade Tool"
TICK_MS = 100

failures = []
names_announced = []  # (role, name) of every name change the client was told of
shown_announced = []  # (role, name) of every object the client was told is shown


def on_name_changed(event):
    try:
        names_announced.append((event.source.getRoleName(), event.source.name))
    except Exception:  # the object may be gone already
        pass


def on_showing_changed(event):
    # What a screen reader speaks unasked: Orca speaks a notification once it is shown.
    try:
        if event.detail1:
            shown_announced.append((event.source.getRoleName(), event.source.name))
    except Exception:
        pass


def check(what, ok, detail=""):
    print(("ok:   " if ok else "FAIL: ") + what + ("" if ok or not detail else " (" + detail + ")"))
    sys.stdout.flush()
    if not ok:
        failures.append(what)


def descendants(acc):
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def window():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != os.path.basename(PROGRAM):
            continue
        for frame in descendants(app):
            if frame.getRoleName() == "frame" and frame.name == TITLE:
                return frame
    return None


def first(role, starts=""):
    frame = window()
    if frame is None:
        return None
    for acc in descendants(frame):
        if acc.getRoleName() == role and (acc.name or "").startswith(starts):
            return acc
    return None


def has(acc, state):
    return acc is not None and acc.getState().contains(state)


def value(acc):
    try:
        return acc.queryValue().currentValue
    except Exception:
        return None


def seen():
    frame = window()
    if frame is None:
        return "  no window"
    lines = []
    for acc in descendants(frame):
        states = [pyatspi.stateToString(s) for s in acc.getState().getStates()
                  if s in (pyatspi.STATE_ENABLED, pyatspi.STATE_FOCUSED, pyatspi.STATE_SHOWING)]
        lines.append("  %s %r value=%s %s" % (acc.getRoleName(), acc.name, value(acc), " ".join(states)))
    return "\n".join(lines)


def wait(what, condition, seconds):
    """Yields until condition() holds; a timeout is a failed check."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                check(what, True)
                return True
        except Exception:  # objects come and go while the window changes
            pass
        if time.monotonic() > deadline:
            check(what, False, "not within %d s; the client sees:\n%s" % (seconds, seen()))
            return False
        yield


def icon_sizes():
    out = subprocess.run(["xprop", "-name", TITLE, "_NET_WM_ICON"], capture_output=True, text=True).stdout
    return re.findall(r"Icon \((\d+) x \d+\)", out)


def give_input_focus():
    """What a window manager does when a window is mapped: gives it the
    input focus (Xvfb runs none)."""
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True).stdout
    found = re.search(r"Window id: (0x[0-9a-f]+)", out)
    if not found:
        return False
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    x11.XSetInputFocus(display, int(found.group(1), 16), 2, 0)  # RevertToParent, CurrentTime
    x11.XCloseDisplay(display)
    return True


def script():
    B2 = "Connected to a Vanta-7 with firmware version C2"
    if not (yield from wait("the window appears to the client", lambda: window() is not None, 60)):
        return
    check("the window gets the input focus", give_input_focus())
    if not (yield from wait("B2: the install button is enabled",
                            lambda: has(first("push button"), pyatspi.STATE_ENABLED)
                            and first("notification", B2) is not None, 60)):
        return
    button = first("push button")
    check("B2: the button is named by its text", button.name == "5. Click to start upgrade", button.name)
    yield from wait("B2: the button has the keyboard focus",
                    lambda: has(first("push button"), pyatspi.STATE_FOCUSED), 10)
    check("B2: the new status was announced as a notification",
          ("notification", B2) in shown_announced, repr(shown_announced[-5:]))
    bar = first("progress bar")
    check("B2: the hidden bar is not shown and says nothing",
          bar is not None and not has(bar, pyatspi.STATE_SHOWING) and not bar.name, repr(bar and bar.name))
    sizes = icon_sizes()
    check("the window carries the icon at 16 to 128 pixels",
          all(str(size) in sizes for size in (16, 22, 24, 32, 48, 64, 128)), repr(sizes))

    # Enter, as a keyboard user starts the upgrade.
    pyatspi.Registry.generateKeyboardEvent(0xFF0D, None, pyatspi.KEY_SYM)
    # The timed run's name until dfu-util reports, then the phase's: a slow
    # build may show the erase before the client looks.
    if not (yield from wait("write: the progress bar is named by what runs",
                            lambda: has(first("progress bar"), pyatspi.STATE_SHOWING)
                            and (first("progress bar").name == "Upgrading firmware"
                                 or first("progress bar").name.split(" ")[0] in ("Erasing", "Writing")),
                            20)):
        return
    # The bar stands where the button was: the button is gone for the
    # keyboard and the client, the bar has the focus.
    yield from wait("write: the bar has the keyboard focus",
                    lambda: has(first("progress bar"), pyatspi.STATE_FOCUSED), 10)
    button = first("push button")
    check("write: the covered install button is neither shown nor focusable",
          not has(button, pyatspi.STATE_SHOWING) and not has(button, pyatspi.STATE_FOCUSABLE)
          and not has(button, pyatspi.STATE_FOCUSED), seen())
    # The timed run until dfu-util reports, then each phase of its own
    # progress under its own name: within each the value never goes back.
    runs = []
    deadline = time.monotonic() + 60
    bar = first("progress bar")
    while bar.name.split(" ")[0] in ("Upgrading", "Erasing", "Writing") and time.monotonic() < deadline:
        phase = bar.name.split(" ")[0]
        if not runs or runs[-1][0] != phase:
            runs.append((phase, []))
        runs[-1][1].append(value(bar))
        yield
    values = [v for _, vs in runs for v in vs]
    readable = [v for v in values if v is not None]
    check("write: the bar's value is readable", len(readable) == len(values) and readable, repr(values[:5]))
    check("write: the bar's value rises",
          len(set(readable)) >= 3 and readable[0] >= 0
          # The name and the value are read one after the other: the sample
          # at each end of a phase may hold the other phase's value.
          and all(vs[1:-1] == sorted(vs[1:-1]) for _, vs in runs),
          repr([(phase, sorted(set(vs))) for phase, vs in runs]))

    # The wait for the unit and the read-back, as the bar shows them: its
    # name, and its value as the percentage the name says.
    reading = []  # (percent in the name, percent of the value)
    waited = False
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        bar = first("progress bar")
        name = bar.name if bar is not None else ""
        waited = waited or name == "Waiting for the unit"
        if name.startswith("Reading back "):
            v = bar.queryValue()
            span = v.maximumValue - v.minimumValue
            if span > 0:
                reading.append((int(name[len("Reading back "):].rstrip("%")),
                                round((v.currentValue - v.minimumValue) * 100 / span)))
        if name == "Done. Disconnect USB cable.":
            break
        yield
    check("B5: the bar is named \"Waiting for the unit\"",
          waited or ("progress bar", "Waiting for the unit") in names_announced,
          repr([n for r, n in names_announced if r == "progress bar"][-10:]))
    # The name comes from the client's cache, which the window's events keep
    # up to date, the value from the window itself: the value may be a step
    # (4%) on, and in a slow build it always is when it is read.
    check("check: the bar is named \"Reading back N%\" and its value is N percent",
          len({n for n, _ in reading}) >= 3 and all(0 <= v - n <= 5 for n, v in reading),
          repr([r for r in reading if not 0 <= r[1] - r[0] <= 5][:5] or reading[:10]))
    yield from wait("B6: the bar reads \"Done. Disconnect USB cable.\" at 100",
                    lambda: first("progress bar").name == "Done. Disconnect USB cable."
                    and value(first("progress bar")) == 100, 90)
    yield from wait("B6: the bar has the keyboard focus",
                    lambda: has(first("progress bar"), pyatspi.STATE_FOCUSED), 10)
    check("the bar never had a name it does not show",
          ("progress bar", "This text should not be visible!") not in names_announced
          and all(not n.startswith("This text") for r, n in names_announced if r == "progress bar"),
          repr([n for r, n in names_announced if r == "progress bar"][:20]))
    # The status is set just after the bar: the client may see the bar first.
    B6 = "Connected to a Vanta-7 with firmware version C3"
    yield from wait("B6: the status names the new revision",
                    lambda: first("notification", B6) is not None, 10)
    yield from wait("B6: the new status was announced", lambda: ("notification", B6) in shown_announced, 10)
    check("B6: the install button is disabled", not has(first("push button"), pyatspi.STATE_ENABLED))
    check("B6: the install button is neither shown nor focusable",
          not has(first("push button"), pyatspi.STATE_SHOWING)
          and not has(first("push button"), pyatspi.STATE_FOCUSABLE))


def main():
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    env.pop("QT_MESSAGE_PATTERN", None)
    log = open(LOG, "w")
    # As a screen reader listens; a program sends only the events someone listens to.
    pyatspi.Registry.registerEventListener(on_name_changed, "object:property-change:accessible-name")
    pyatspi.Registry.registerEventListener(on_showing_changed, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(lambda event: None, "object:state-changed", "object:property-change",
                                           "object:children-changed", "focus:")
    program = subprocess.Popen([PROGRAM, "-s"], env=env, stdout=log, stderr=subprocess.STDOUT)
    steps = script()

    def tick():
        try:
            next(steps)
            if program.poll() is None:
                return True
            check("the program runs until it is asked to end", False, "exit %s" % program.returncode)
        except StopIteration:
            pass
        pyatspi.Registry.stop()
        return False

    GLib.timeout_add(TICK_MS, tick)
    pyatspi.Registry.start()
    if program.poll() is None:
        program.send_signal(signal.SIGTERM)
    try:
        code = program.wait(30)
    except subprocess.TimeoutExpired:
        program.kill()
        code = program.wait()
    check("the program ends cleanly", code == 0, "exit %s" % code)
    log.close()
    if failures:
        print(open(log.name).read()[-4000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
