#!/usr/bin/python3
"""The window as a screen reader and a keyboard user meet it, over the real AT-SPI bus.

Runs inside a private D-Bus session and X server (tst_accessibility.sh), starts the AT-SPI bus and the tool on a
simulated Veltrana (W variant, so every control is shown), and checks with generic rules, whatever controls a
window has: every focusable control has a name of its own; no two controls of one role sound the same; Tab
reaches every enabled control in reading order. It connects as an assistive tool does (the button's "Press"
action), then goes the keyboard-only road: connect, read, set one value, the protocol help, the firmware
dialog, quit. State changes must reach the bus as events.

Exit status: 0 passed, 1 failed, 75 the tool never showed up on the bus (Qt 5's bridge loses that race now and
then; the caller starts a new session).
"""
import argparse
import functools
import os
import signal
import subprocess
import sys
import time

NOT_REGISTERED = 75
TITLE = "Talvenor Elektronik - Veltrana Configtool"

failures = []


class Abort(Exception):
    """A step the rest depends on did not happen."""


def log(text):
    print(text, flush=True)


def check(condition, message):
    if not condition:
        failures.append(message)
        log("FAIL: " + message)
    return condition


# --- the bus ---------------------------------------------------------------------------------------------------

pyatspi = None
GLib = None
events = []


def start_bus():
    """The bus launcher without the display: with its address also on the X root window Qt 5 connects twice."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env)
    global pyatspi, GLib
    import pyatspi as atspi_module
    from gi.repository import Atspi
    from gi.repository import GLib as glib_module

    pyatspi, GLib = atspi_module, glib_module
    # The window blocks its event loop for a second per row during a readout; calls wait for it.
    Atspi.set_timeout(15000, 15000)
    deadline = time.monotonic() + 10
    while True:
        try:
            pyatspi.Registry.getDesktop(0).childCount
            break
        except Exception:
            if time.monotonic() > deadline:
                raise Abort("the AT-SPI registry did not come up")
            time.sleep(0.1)
    pyatspi.Registry.registerEventListener(
        on_event, "object:property-change:accessible-name", "object:state-changed:focused"
    )
    return launcher


def on_event(event):
    source = event.source
    try:
        events.append((event.type, event.detail1, role(source), source.name, source))
    except Exception:
        pass


def pump(seconds=0.0):
    """Lets the bus deliver its events for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        pump()
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Abort("timed out waiting for " + what)
        time.sleep(0.05)


# --- the tree --------------------------------------------------------------------------------------------------


def role(node):
    return node.getRoleName()


def has(node, state):
    return node.getState().contains(state)


def showing(node):
    return has(node, pyatspi.STATE_SHOWING) and has(node, pyatspi.STATE_VISIBLE)


def shown_nodes(node):
    """The node and everything below it that is on the screen. A combo box's list is its own business."""
    yield node
    if role(node) == "combo box":
        return
    for child in node:
        if child is not None and showing(child):
            yield from shown_nodes(child)


MENU_ROLES = {"menu bar", "menu", "menu item", "popup menu"}


def controls(window):
    """The controls Tab can reach: focusable, shown; menus have keys of their own."""
    return [
        n for n in shown_nodes(window) if has(n, pyatspi.STATE_FOCUSABLE) and role(n) not in MENU_ROLES
    ]


def enabled(node):
    return has(node, pyatspi.STATE_SENSITIVE) and has(node, pyatspi.STATE_ENABLED)


def labels_of(node):
    found = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                found.append(relation.getTarget(i))
    return found


def own_name(node):
    """What the control is called. Qt names a combo box after its current item on this platform and gives its
    label as a relation: its own label (a buddy), not the group box around it, which every field shares."""
    if role(node) == "combo box":
        for label in labels_of(node):
            if role(label) == "label":
                return label.name.strip().rstrip(":").strip()
        return ""
    return node.name.strip()


def key(node):
    return (role(node), own_name(node))


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def reading_compare(a, b):
    """Top to bottom, and left to right within a line: two controls share a line when the middle of one lies
    within the height of the other (a button two rows high beside its row)."""
    ax, ay, aw, ah = a[1]
    bx, by, bw, bh = b[1]
    a_mid, b_mid = ay + ah / 2, by + bh / 2
    if ay <= b_mid <= ay + ah or by <= a_mid <= by + bh:
        return ax - bx
    return -1 if a_mid < b_mid else 1


def reading_order(nodes):
    placed = sorted(((key(n), extents(n)) for n in nodes), key=functools.cmp_to_key(reading_compare))
    return [k for k, _ in placed]


def find(window, role_name, name, timeout=10):
    def look():
        for node in shown_nodes(window):
            if role(node) == role_name and own_name(node) == name:
                return node
        return None

    return wait_for(f"{role_name} '{name}'", look, timeout)


def app_windows(app):
    return [w for w in app if w is not None and showing(w)]


def find_window(app, role_names, name_start, timeout=10):
    def look():
        for window in app_windows(app):
            if role(window) in role_names and window.name.startswith(name_start):
                return window
        return None

    return wait_for(f"window '{name_start}'", look, timeout)


def window_gone(app, window_name):
    return not any(w.name == window_name for w in app_windows(app))


# --- the rules -------------------------------------------------------------------------------------------------


def check_names(window, where):
    """Every focusable control has a name of its own, and no two of one role sound the same."""
    seen = {}
    for node in controls(window):
        name = own_name(node)
        check(name != "", f"{where}: a {role(node)} without a name of its own (shows '{node.name}')")
        if name:
            k = key(node)
            check(k not in seen, f"{where}: two controls of role {k[0]} both sound '{k[1]}'")
            seen[k] = node
    return seen


def focused_key(window):
    for node in shown_nodes(window):
        if has(node, pyatspi.STATE_FOCUSED) and role(node) not in MENU_ROLES:
            return key(node)
    return None


def press(keys):
    subprocess.run(["xdotool", "key", "--delay", "40"] + keys.split(), check=True)


def press_and_follow_focus(keys, before):
    """Presses keys; the control that gets the focus then, by the bus's focus event (before when none comes)."""
    since = len(events)
    press(keys)

    def moved():
        return [e for e in events[since:] if e[0] == "object:state-changed:focused" and e[1] == 1]

    try:
        wait_for(f"the focus to move on {keys}", moved, 3)
    except Abort:
        return before
    pump(0.05)
    return key(moved()[-1][4])


def check_tab_order(window, where):
    """Tab from the focused control round the window: every enabled control once, in reading order."""
    reachable = [n for n in controls(window) if enabled(n)]
    expected = reading_order(reachable)
    start = focused_key(window)
    if start not in expected:
        start = press_and_follow_focus("Tab", start)
    visited = [start]
    for _ in range(len(expected)):
        visited.append(press_and_follow_focus("Tab", visited[-1]))
    if not check(start in expected, f"{where}: Tab does not reach any control (focus on {start})"):
        return
    first = expected.index(start)
    round_trip = [expected[(first + i) % len(expected)] for i in range(len(expected) + 1)]
    missing = [k for k in expected if k not in visited]
    check(not missing, f"{where}: Tab never reaches {missing}")
    check(
        visited == round_trip,
        f"{where}: Tab order\n    went     {visited}\n    expected {round_trip}",
    )


def check_key_named(window, role_name, name, key_text):
    node = find(window, role_name, name)
    check(key_text in node.description, f"'{name}' does not name its key {key_text}: '{node.description}'")


def told(text, source_role="label", since=0):
    """A name change on the bus that says text (a status-bar label tells the outcome)."""
    return any(
        t == "object:property-change:accessible-name" and r == source_role and n == text
        for t, _, r, n, _ in events[since:]
    )


def wait_told(text, timeout, since):
    wait_for(f"the screen reader to be told '{text}'", lambda: told(text, since=since), timeout)


# --- the session -----------------------------------------------------------------------------------------------


def start_tool(bindir, tty):
    env = dict(os.environ)
    env.update(QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    # With the bus address given, Qt 5 never registers: it finds the bus through the session bus itself.
    env.pop("AT_SPI_BUS_ADDRESS", None)
    command = [
        "umockdev-wrapper",
        os.path.join(bindir, "veltrana-sim"),
        "--tty",
        tty,
        "--variant",
        "W",
        "--",
        os.path.join(bindir, "veltrana-configtool"),
    ]
    return subprocess.Popen(command, env=env, start_new_session=True)


def find_application(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            try:
                for window in app:
                    if window is not None and window.name.startswith(TITLE):
                        return app, window
            except Exception:
                pass
        time.sleep(0.2)
    return None, None


def give_keyboard_to(title):
    """No window manager under Xvfb: the test hands the window the keyboard as one would."""
    subprocess.run(
        ["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title, "windowfocus", "--sync"],
        check=True,
        timeout=20,
    )


def connect_as_assistive_tool(app, main, tty):
    log("connect through the button's action")
    since = len(events)
    button = find(main, "push button", "Verbinden")
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("Press" in names, f"'Verbinden' offers no Press action: {names}")
    action.doAction(names.index("Press"))
    wait_told("verbunden mit " + tty, 20, since)
    find(main, "push button", "Verbindung trennen")
    check_names(main, "main window, connected")
    log("disconnect the same way")
    since = len(events)
    button = find(main, "push button", "Verbindung trennen")
    button.queryAction().doAction(0)
    wait_told("nicht verbunden", 10, since)


def check_message_box(app, text, where):
    box = find_window(app, {"alert", "dialog"}, "Veltrana Configtool")
    check(any(role(n) == "label" and n.name == text for n in shown_nodes(box)), f"{where}: the box does not say '{text}'")
    check_names(box, where)
    ok = find(box, "push button", "OK")
    wait_for("the box's OK button to have the focus", lambda: has(ok, pyatspi.STATE_FOCUSED), 5)
    return box


def keyboard_session(app, main, tty):
    give_keyboard_to(TITLE)

    log("Alt+V connects")
    since = len(events)
    press("alt+v")
    wait_told("verbunden mit " + tty, 20, since)

    log("Alt+E reads the settings")
    since = len(events)
    press("alt+e")
    wait_told("Einstellungen eingelesen", 40, since)
    wait_for("the set buttons", lambda: enabled(find(main, "push button", "Geräteadresse setzen")), 5)

    check_names(main, "main window, read")
    for role_name, name, key_text in [
        ("push button", "Verbindung trennen", "Alt+V"),
        ("push button", "Einstellungen einlesen", "Alt+E"),
        ("push button", "Portliste aktualisieren", "Alt+A"),
        ("push button", "Hilfe zu den Protokollen", "F1"),
    ]:
        check_key_named(main, role_name, name, key_text)
    log("Tab round the main window")
    check_tab_order(main, "main window")

    log("set the device address by keyboard")
    current = focused_key(main)
    for _ in range(len(controls(main)) + 1):
        if current == ("spin button", "Geräteadresse"):
            break
        current = press_and_follow_focus("Tab", current)
    if not check(current == ("spin button", "Geräteadresse"), "Tab never reaches 'Geräteadresse'"):
        raise Abort("no way to the device address")
    press("ctrl+a")
    subprocess.run(["xdotool", "type", "--delay", "40", "42"], check=True)
    current = press_and_follow_focus("Tab", current)
    check(current == ("push button", "Geräteadresse setzen"), f"after the address Tab goes to {current}")
    since = len(events)
    press("space")
    box = check_message_box(app, "Einstellung wurde erfolgreich gesetzt.", "write box")
    box_name = box.name
    press("Return")
    wait_for("the box to close", lambda: window_gone(app, box_name), 10)
    wait_told("Einstellung wurde erfolgreich gesetzt.", 10, since)
    address = find(main, "spin button", "Geräteadresse")
    check(address.queryValue().currentValue == 42, f"the address field shows {address.queryValue().currentValue}")

    log("F1 opens the protocol help")
    give_keyboard_to(TITLE)
    press("F1")
    help_window = find_window(app, {"dialog"}, "Protokollinfo")
    check(
        any("PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL" in n.name for n in shown_nodes(help_window) if role(n) == "label"),
        "the protocol help's text is not readable",
    )
    check_names(help_window, "protocol help")
    check_tab_order(help_window, "protocol help")
    press("Escape")
    wait_for("the protocol help to close", lambda: window_gone(app, "Protokollinfo"), 10)

    log("Alt+X opens Extras, the firmware update from there")
    give_keyboard_to(TITLE)
    since = len(events)
    press("alt+x")
    menu = wait_for(
        "the Extras menu", lambda: next((n for n in shown_nodes(main) if role(n) in {"menu", "popup menu"}), None), 5
    )
    entries = [n.name for n in menu if n is not None and role(n) == "menu item"]
    check(all(entries), f"a menu entry without a name: {entries}")
    if not check("Firmware Update" in entries, f"Extras holds {entries}"):
        raise Abort("no firmware entry")
    for _ in range(entries.index("Firmware Update")):
        press("Down")
    press("Return")
    dialog = find_window(app, {"dialog"}, "Firmware Update")
    wait_told("nicht verbunden", 10, since)
    check_names(dialog, "firmware dialog")
    bar = find(dialog, "progress bar", "Fortschritt des Firmware Updates")
    value = bar.queryValue()
    check(
        (value.currentValue, value.minimumValue, value.maximumValue) == (0, 0, 100),
        f"the progress bar tells {value.currentValue} of {value.minimumValue}..{value.maximumValue}",
    )
    check_tab_order(dialog, "firmware dialog")
    press("Escape")
    wait_for("the firmware dialog to close", lambda: window_gone(app, "Firmware Update"), 10)

    log("Alt+D, Beenden")
    give_keyboard_to(TITLE)
    press("alt+d")
    menu = wait_for(
        "the Datei menu", lambda: next((n for n in shown_nodes(main) if role(n) in {"menu", "popup menu"}), None), 5
    )
    entries = [n.name for n in menu if n is not None and role(n) == "menu item"]
    if not check("Beenden" in entries, f"Datei holds {entries}"):
        raise Abort("no way to quit")
    for _ in range(entries.index("Beenden")):
        press("Down")
    press("Return")


def run(args):
    launcher = start_bus()
    tool = start_tool(args.bindir, args.tty)
    try:
        app, main = find_application(args.register_timeout)
        if app is None:
            log("the tool did not show up on the AT-SPI bus")
            return NOT_REGISTERED
        log("the tool is on the bus")
        check_names(main, "main window at start")
        connect_as_assistive_tool(app, main, args.tty)
        keyboard_session(app, main, args.tty)
        try:
            code = tool.wait(20)
            check(code == 0, f"the tool ended with {code} after Beenden")
        except subprocess.TimeoutExpired:
            check(False, "Beenden did not end the tool")
    except Abort as abort:
        check(False, str(abort))
    finally:
        if tool.poll() is None:
            os.killpg(tool.pid, signal.SIGTERM)
            try:
                tool.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(tool.pid, signal.SIGKILL)
        launcher.terminate()
    if failures:
        log(f"{len(failures)} failure(s)")
        return 1
    log("passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("tty")
    parser.add_argument("--register-timeout", type=float, default=8)
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
