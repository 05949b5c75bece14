#!/usr/bin/python3
"""The window as a screen reader and a keyboard user meet it, over the real AT-SPI bus.

Runs inside a private D-Bus session and X server (tst_accessibility.sh), starts the AT-SPI bus and the tool on a
simulated Veltrana (W variant, so every control is shown), and checks with generic rules, whatever controls a
window has: every focusable control has a name of its own; no two controls of one role sound the same; Tab
reaches every enabled control in reading order. It connects as an assistive tool does (the button's "Press"
action), then goes the keyboard-only road: connect, read, set one value, the protocol help, the firmware
dialog, the guided update's first pages, the restore dialog (connected), the live view, quit. State changes must reach the bus as events.

The session is built as an X11 desktop builds it: the bus launcher starts with the display and publishes the
accessibility bus's address on the root window (AT_SPI_BUS), where Qt 5's bridge reads it at once when the
tool starts. Without it Qt 5 asks the session bus for the address and may register before the answer is
there, on a connection not yet made; it then never appears.

Exit status: 0 passed, 1 failed.
"""
import argparse
import functools
import os
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "Talvenor Elektronik - Veltrana Configtool"

failures = []


class Abort(Exception):
    """A step the rest depends on did not happen."""


STARTED = time.monotonic()


def log(text):
    print(f"[{time.monotonic() - STARTED:5.1f} s] {text}", flush=True)


def check(condition, message):
    if not condition:
        failures.append(message)
        log("FAIL: " + message)
    return condition


# --- the bus ---------------------------------------------------------------------------------------------------

pyatspi = None
GLib = None
events = []


def root_window_bus():
    """The accessibility bus's address as the X root window publishes it, or None."""
    shown = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], capture_output=True, text=True).stdout
    if "=" not in shown:
        return None
    return shown.split("=", 1)[1].strip().strip('"')


def start_bus():
    """The bus launcher as a desktop session starts it: at once, on the session's display."""
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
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
    # The address the tool will read; the same bus the registry answered on.
    address = wait_for("the bus address on the X root window", root_window_bus, 30)
    log(f"AT_SPI_BUS on the root window: {address}")
    pyatspi.Registry.registerEventListener(
        on_event,
        "object:property-change:accessible-name",
        "object:property-change:accessible-value",
        "object:value-changed",
        "object:state-changed:focused",
    )
    return launcher


def on_event(event):
    source = event.source
    try:
        events.append((event.type, event.detail1, role(source), source.name, source, time.monotonic()))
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


# Generous limits: each look at a window is many calls over the bus, and a busy machine (tests run eight at a
# time beside builds) slows every one of them. A passing step never waits them out.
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
# Every question to the bus is a call into the tool; a window is read once into a snapshot and judged from it.

MENU_ROLES = {"menu bar", "menu", "menu item", "popup menu"}
INTERACTIVE_ROLES = {
    "push button",
    "toggle button",
    "check box",
    "radio button",
    "combo box",
    "spin button",
    "text",
    "slider",
}
FIELD_ROLES = {"combo box", "spin button", "text", "slider"}
# The entries of a list, tree or table: the arrow keys reach them inside their view, Tab only the view.
ITEM_ROLES = {"list item", "tree item", "table cell", "column header", "row header"}
# Qt's bridge does not call these views focusable though Tab stops on them (when their focus policy lets it).
VIEW_ROLES = {"list", "tree", "table", "tree table"}


def role(node):
    return node.getRoleName()


def has(node, state):
    return node.getState().contains(state)


class Node:
    """One shown object of a window as the bus described it when the snapshot was taken."""

    def __init__(self, acc):
        self.acc = acc
        self.role = role(acc)
        self.name = acc.name
        states = acc.getState()
        self.focusable = states.contains(pyatspi.STATE_FOCUSABLE)
        self.focused = states.contains(pyatspi.STATE_FOCUSED)
        self.enabled = states.contains(pyatspi.STATE_SENSITIVE) and states.contains(pyatspi.STATE_ENABLED)
        self.interactive = self.role in INTERACTIVE_ROLES
        self.own_name = own_name(acc, self.role, self.name)
        self.description = acc.description if self.interactive else ""
        # Lists, tables and plots that take the focus are placed in the reading order too.
        self.box = extents(acc) if self.interactive or self.focusable else None

    @property
    def key(self):
        return (self.role, self.own_name)


def showing(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def snapshot(window):
    """The window and everything in it that is on the screen. A combo box's list is its own business."""
    nodes = []

    def visit(acc):
        node = Node(acc)
        nodes.append(node)
        if node.role == "combo box":
            return
        for child in acc:
            if child is not None and showing(child):
                visit(child)

    visit(window)
    return nodes


def controls(nodes):
    """The controls Tab can reach: focusable, shown; menus have keys of their own, items their view's arrows."""
    return [n for n in nodes if n.focusable and n.role not in MENU_ROLES | ITEM_ROLES]


def labels_of(acc):
    found = []
    for relation in acc.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                found.append(relation.getTarget(i))
    return found


def own_name(acc, role_name, name):
    """What the control is called. Qt names a combo box after its current item on this platform and gives its
    label as a relation: its own label (a buddy), not the group box around it, which every field shares."""
    if role_name == "combo box":
        for label in labels_of(acc):
            if role(label) == "label":
                return label.name.strip().rstrip(":").strip()
        return ""
    return name.strip()


def key(acc):
    r = role(acc)
    return (r, own_name(acc, r, acc.name))


def extents(acc):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def reading_compare(a, b):
    """Top to bottom, and left to right within a line: two controls share a line when the middle of one lies
    within the height of the other (a button two rows high beside its row)."""
    ax, ay, aw, ah = a.box
    bx, by, bw, bh = b.box
    a_mid, b_mid = ay + ah / 2, by + bh / 2
    if ay <= b_mid <= ay + ah or by <= a_mid <= by + bh:
        return ax - bx
    return -1 if a_mid < b_mid else 1


def reading_order(nodes):
    return [n.key for n in sorted(nodes, key=functools.cmp_to_key(reading_compare))]


def find(window, role_name, name, timeout=10):
    def look():
        return next((n for n in snapshot(window) if n.role == role_name and n.own_name == name), None)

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


def check_keyboard_reach(nodes, where):
    """A control that can be used but not focused is out of a keyboard user's reach."""
    for node in nodes:
        if node.interactive and node.enabled:
            check(node.focusable, f"{where}: {node.key} cannot take the keyboard focus")


def words(name):
    return {w.lower() for w in name.replace(":", " ").replace("-", " ").split() if len(w) >= 3}


def check_buttons_name_their_field(nodes, where):
    """A button in the row of a field, right of it, acts on that field and says so: "Geräteadresse setzen", not
    a caption that every row repeats. A row is the same top edge and height (a taller button spans rows)."""
    placed = controls(nodes)
    for field in placed:
        if field.role not in FIELD_ROLES or not field.own_name:
            continue
        fx, fy, fw, fh = field.box
        for button in placed:
            bx, by, bw, bh = button.box
            if button.role != "push button" or bx <= fx or abs(by - fy) > 3 or abs(bh - fh) > 3:
                continue
            check(
                any(w in button.name.lower() for w in words(field.own_name)),
                f"{where}: the button '{button.name}' beside '{field.own_name}' does not say it acts on it",
            )


def check_names(window, where):
    """Every focusable control has a name of its own, no two of one role sound the same, buttons beside a field
    name it, and every control that can be used can be reached. The snapshot is handed on."""
    nodes = snapshot(window)
    check_keyboard_reach(nodes, where)
    check_buttons_name_their_field(nodes, where)
    seen = set()
    for node in controls(nodes):
        check(node.own_name != "", f"{where}: a {node.role} without a name of its own (shows '{node.name}')")
        if node.own_name:
            check(node.key not in seen, f"{where}: two controls of role {node.role} both sound '{node.own_name}'")
            seen.add(node.key)
    return nodes


def focused_key(nodes):
    return next((n.key for n in nodes if n.focused and n.role not in MENU_ROLES), None)


def press(keys):
    subprocess.run(["xdotool", "key", "--delay", "40"] + keys.split(), check=True)


def press_and_follow_focus(keys, before):
    """Presses keys; the control that gets the focus then, by the bus's focus event (before when none comes)."""
    since = len(events)
    press(keys)

    def moved():
        return [e for e in events[since:] if e[0] == "object:state-changed:focused" and e[1] == 1]

    try:
        wait_for(f"the focus to move on {keys}", moved, 30)
    except Abort:
        return before
    pump(0.05)
    return key(moved()[-1][4])


def leave_menu_bar(window):
    """Qt 5's menu bar now and then takes the keyboard when the Alt key of a chord comes up (it watches for a
    lone Alt press); a user then presses Escape, and so does the test, saying so."""
    for _ in range(3):
        nodes = snapshot(window)
        focused = next((n for n in nodes if n.focused), None)
        if focused is None or focused.role not in MENU_ROLES:
            return nodes
        log(f"the menu bar has the keyboard ({focused.name}): Escape")
        press("Escape")
        pump(0.3)
    return snapshot(window)


def check_tab_order(nodes, where):
    """Tab from the focused control round the window: every enabled control once, in reading order. A label
    that can be selected takes the focus from a click only; a screen reader reads it without the focus. The
    views Tab also stops on are left out of the order where the bridge does not call them focusable (Qt 5),
    but must have names."""
    expected = reading_order([n for n in controls(nodes) if n.enabled and n.role != "label"])
    views = [n for n in nodes if n.role in VIEW_ROLES and n.key not in expected]
    start = focused_key(nodes)
    for _ in views:
        if start is None or start[0] not in VIEW_ROLES:
            break
        start = press_and_follow_focus("Tab", start)
    if start not in expected:
        start = press_and_follow_focus("Tab", start)
    visited = [start]
    for _ in range(len(expected) + len(views)):
        visited.append(press_and_follow_focus("Tab", visited[-1]))
    for view in {k for k in visited if k is not None and k[0] in VIEW_ROLES}:
        check(view[1] != "", f"{where}: Tab stops on a {view[0]} without a name")
    visited = [k for k in visited if k in expected or k is None or k[0] not in VIEW_ROLES][: len(expected) + 1]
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


def check_key_named(nodes, role_name, name, key_text):
    node = next((n for n in nodes if n.key == (role_name, name)), None)
    if check(node is not None, f"no {role_name} '{name}'"):
        check(key_text in node.description, f"'{name}' does not name its key {key_text}: '{node.description}'")


def told(text, source_role="label", since=0):
    """A name change on the bus that says text (a status-bar label tells the outcome)."""
    return any(
        t == "object:property-change:accessible-name" and r == source_role and n == text
        for t, _, r, n, *_ in events[since:]
    )


def wait_told(text, timeout, since):
    wait_for(f"the screen reader to be told '{text}'", lambda: told(text, since=since), timeout)


# --- the session -----------------------------------------------------------------------------------------------


def start_tool(bindir, tty, data_home):
    env = dict(os.environ)
    env.update(QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    # Backups and the flash journal of a folder of its own: none of this adapter, nothing pending.
    env["XDG_DATA_HOME"] = data_home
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


def give_keyboard_to(title, frame):
    """No window manager under Xvfb: the test hands the window the keyboard as one would, and waits until the
    tool has taken it (keys sent before the tool has seen its window become active lose their way)."""
    subprocess.run(
        ["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title, "windowfocus", "--sync"],
        check=True,
        timeout=20,
    )
    wait_for("the window to become active", lambda: has(frame, pyatspi.STATE_ACTIVE), 30)
    pump(0.3)


def connect_as_assistive_tool(app, main, tty):
    log("connect through the button's action")
    since = len(events)
    button = find(main, "push button", "Verbinden")
    action = button.acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("Press" in names, f"'Verbinden' offers no Press action: {names}")
    action.doAction(names.index("Press"))
    wait_told("verbunden mit " + tty, 40, since)
    log("disconnect the same way")
    since = len(events)
    button = find(main, "push button", "Verbindung trennen")
    button.acc.queryAction().doAction(0)
    wait_told("nicht verbunden", 30, since)


def check_message_box(app, text, where):
    box = find_window(app, {"alert", "dialog"}, "Veltrana Configtool")
    nodes = check_names(box, where)
    check(any(n.role == "label" and n.name == text for n in nodes), f"{where}: the box does not say '{text}'")
    ok = find(box, "push button", "OK")
    wait_for("the box's OK button to have the focus", lambda: has(ok.acc, pyatspi.STATE_FOCUSED), 20)
    return box


def tab_to(window_nodes, target):
    """Tabs on until target has the focus; the key of the focused control then."""
    current = focused_key(window_nodes)
    for _ in range(len(controls(window_nodes)) + 1):
        if current == target:
            break
        current = press_and_follow_focus("Tab", current)
    return current


def flash_by_keyboard(app, dialog, nodes, hex_file):
    """File, Flash, the outcome: the file chooser takes a typed path, the bar's value reaches the bus."""
    check(tab_to(nodes, ("push button", "Firmware Datei auswählen")) == ("push button", "Firmware Datei auswählen"),
          "Tab never reaches 'Firmware Datei auswählen'")
    press("space")
    find_window(app, {"dialog", "file chooser"}, "Open Firmware File")
    pump(0.5)
    subprocess.run(["xdotool", "type", "--delay", "20", hex_file], check=True)
    press("Return")
    wait_for("the file chooser to close", lambda: window_gone(app, "Open Firmware File"), 30)
    give_keyboard_to("Firmware Update", dialog)
    nodes = snapshot(dialog)
    file_field = next((n for n in nodes if n.key == ("text", "Firmware Datei")), None)
    check(file_field is not None and file_field.acc.queryText().getText(0, -1) == hex_file,
          "the typed file did not reach the firmware dialog")
    check(tab_to(nodes, ("push button", "Firmware flashen")) == ("push button", "Firmware flashen"),
          "Tab never reaches 'Firmware flashen'")
    since = len(events)
    press("space")
    box = check_message_box(app, "Update erfolgreich abgeschlossen.", "firmware box")
    values = [
        e[4].queryValue().currentValue
        for e in events[since:]
        if e[0] in ("object:property-change:accessible-value", "object:value-changed") and e[2] == "progress bar"
    ]
    check(values, "the progress bar's value never reached the bus during the update")
    box_name = box.name
    press("Return")
    wait_for("the box to close", lambda: window_gone(app, box_name), 30)
    give_keyboard_to("Firmware Update", dialog)


def open_from_extras(app, main, entry, title):
    """Alt+X, then Down to the entry (the menu skips what is greyed out), Return; the window that opens."""
    give_keyboard_to(TITLE, main)
    press("alt+x")
    menu = wait_for(
        "the Extras menu", lambda: next((n for n in snapshot(main) if n.role in {"menu", "popup menu"}), None), 20
    )
    items = [n for n in menu.acc if n is not None and role(n) == "menu item"]
    entries = [n.name for n in items]
    check(all(entries), f"a menu entry without a name: {entries}")
    usable = [n.name for n in items if has(n, pyatspi.STATE_SENSITIVE)]
    if not check(entry in usable, f"Extras offers {usable} of {entries}"):
        raise Abort(f"no entry '{entry}'")
    for _ in range(usable.index(entry)):
        press("Down")
    press("Return")
    return find_window(app, {"dialog"}, title)


def close_by_escape(app, window, title):
    give_keyboard_to(title, window)
    press("Escape")
    wait_for(f"'{title}' to close", lambda: window_gone(app, title), 30)


def check_guided_update(app, main):
    """Its first two pages, by keyboard, without flashing: the device page once the device is read."""
    log("the guided update: device page")
    title = "Firmware-Update mit Sicherung"
    dialog = open_from_extras(app, main, "Firmware-Update mit Sicherung…", title)
    give_keyboard_to(title, dialog)
    wait_for("the device to be read", lambda: find(dialog, "push button", "Weiter").enabled, 20)
    nodes = check_names(dialog, "guided update, device page")
    check_tab_order(nodes, "guided update, device page")
    log("Alt+W: the file page")
    press("alt+w")
    wait_for("the file page", lambda: any(n.name == "Schritt: Firmware-Datei" for n in snapshot(dialog)), 30)
    nodes = check_names(dialog, "guided update, file page")
    check(any(n.key == ("push button", "Update starten") for n in nodes),
          "the button that starts the update is not called so on the bus")
    check_tab_order(nodes, "guided update, file page")
    close_by_escape(app, dialog, title)


def check_restore(app, main, tty):
    """Only offered while connected; it reads the device first and has no backup of this adapter to show."""
    log("connect again for the restore dialog")
    give_keyboard_to(TITLE, main)
    since = len(events)
    press("alt+v")
    wait_told("verbunden mit " + tty, 40, since)
    leave_menu_bar(main)
    title = "Einstellungen wiederherstellen"
    dialog = open_from_extras(app, main, "Einstellungen wiederherstellen…", title)
    give_keyboard_to(title, dialog)
    # The device is read once the dialog is up; the bus answers once that is done.
    pump(1.0)
    nodes = check_names(dialog, "restore dialog")
    # Labels with a name of their own ("Hinweis") must still let their text be heard.
    told_by = {n.name: n.acc.description for n in nodes if n.role == "label"}
    check("antwortet nicht" not in told_by.get("Hinweis", ""), f"the restore dialog says {told_by.get('Hinweis')}")
    check(
        told_by.get("Gewählte Sicherung", "").startswith("Keine Sicherung dieses Geräts gefunden."),
        f"the chosen backup's label tells '{told_by.get('Gewählte Sicherung')}'",
    )
    check_tab_order(nodes, "restore dialog")
    close_by_escape(app, dialog, title)


def check_live_view(app, main):
    """It takes the port: the main window disconnects first."""
    log("the live view")
    since = len(events)
    title = "Messwerte"
    view = open_from_extras(app, main, "Messwerte", title)
    wait_told("nicht verbunden", 30, since)
    give_keyboard_to(title, view)
    nodes = check_names(view, "live view")
    for name in ("Verlauf Zählerstand", "Verlauf Durchfluss"):
        plot = next((n for n in nodes if n.name == name), None)
        if check(plot is not None, f"the live view has no plot called '{name}'"):
            check(plot.acc.description != "", f"the plot '{name}' tells nothing of its values")
    check_tab_order(nodes, "live view")
    close_by_escape(app, view, title)


def keyboard_session(app, main, tty, hex_file):
    give_keyboard_to(TITLE, main)

    log("Alt+V connects")
    since = len(events)
    press("alt+v")
    wait_told("verbunden mit " + tty, 40, since)

    log("Alt+E reads the settings")
    since = len(events)
    press("alt+e")
    wait_told("Einstellungen eingelesen", 40, since)
    wait_for("the set buttons", lambda: find(main, "push button", "Geräteadresse setzen").enabled, 20)

    leave_menu_bar(main)
    nodes = check_names(main, "main window, read")
    for role_name, name, key_text in [
        ("push button", "Verbindung trennen", "Alt+V"),
        ("push button", "Einstellungen einlesen", "Alt+E"),
        ("push button", "Portliste aktualisieren", "Alt+A"),
        ("push button", "Hilfe zu den Protokollen", "F1"),
    ]:
        check_key_named(nodes, role_name, name, key_text)
    log("Tab round the main window")
    check_tab_order(nodes, "main window")

    log("set the device address by keyboard")
    current = focused_key(leave_menu_bar(main))
    for _ in range(len(controls(nodes)) + 1):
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
    wait_for("the box to close", lambda: window_gone(app, box_name), 30)
    wait_told("Einstellung wurde erfolgreich gesetzt.", 30, since)
    address = find(main, "spin button", "Geräteadresse")
    shown = address.acc.queryValue().currentValue
    check(shown == 42, f"the address field shows {shown}")

    log("F1 opens the protocol help")
    give_keyboard_to(TITLE, main)
    press("F1")
    help_window = find_window(app, {"dialog"}, "Protokollinfo")
    nodes = check_names(help_window, "protocol help")
    check(
        any("PROTOCOL_OBIS_ASCII_UNIDIREKTIONAL" in n.name for n in nodes if n.role == "label"),
        "the protocol help's text is not readable",
    )
    check_tab_order(nodes, "protocol help")
    press("Escape")
    wait_for("the protocol help to close", lambda: window_gone(app, "Protokollinfo"), 30)

    log("Alt+X opens Extras, the firmware update from there")
    since = len(events)
    dialog = open_from_extras(app, main, "Firmware Update", "Firmware Update")
    wait_told("nicht verbunden", 30, since)
    nodes = check_names(dialog, "firmware dialog")
    bar = next((n for n in nodes if n.key == ("progress bar", "Fortschritt des Firmware Updates")), None)
    if not check(bar is not None, "the firmware dialog's progress bar has no name"):
        raise Abort("no progress bar")
    value = bar.acc.queryValue()
    check(
        (value.currentValue, value.minimumValue, value.maximumValue) == (0, 0, 100),
        f"the progress bar tells {value.currentValue} of {value.minimumValue}..{value.maximumValue}",
    )
    check_tab_order(nodes, "firmware dialog")
    log("flash the sample image by keyboard")
    flash_by_keyboard(app, dialog, snapshot(dialog), hex_file)
    press("Escape")
    wait_for("the firmware dialog to close", lambda: window_gone(app, "Firmware Update"), 30)

    check_guided_update(app, main)
    check_restore(app, main, tty)
    check_live_view(app, main)

    log("Alt+D, Beenden")
    give_keyboard_to(TITLE, main)
    press("alt+d")
    menu = wait_for(
        "the Datei menu", lambda: next((n for n in snapshot(main) if n.role in {"menu", "popup menu"}), None), 20
    )
    entries = [n.name for n in menu.acc if n is not None and role(n) == "menu item"]
    if not check("Beenden" in entries, f"Datei holds {entries}"):
        raise Abort("no way to quit")
    for _ in range(entries.index("Beenden")):
        press("Down")
    press("Return")


def run(args):
    launcher = start_bus()
    data_home = tempfile.TemporaryDirectory(prefix="tst_accessibility.")
    tool = start_tool(args.bindir, args.tty, data_home.name)
    try:
        app, main = find_application(args.register_timeout)
        if app is None:
            raise Abort("the tool did not show up on the AT-SPI bus")
        log("the tool is on the bus")
        check_names(main, "main window at start")
        connect_as_assistive_tool(app, main, args.tty)
        keyboard_session(app, main, args.tty, args.hex_file)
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
        data_home.cleanup()
    if failures:
        log(f"{len(failures)} failure(s)")
        return 1
    log("passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bindir")
    parser.add_argument("tty")
    parser.add_argument("hex_file")
    parser.add_argument("--register-timeout", type=float, default=30)
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
