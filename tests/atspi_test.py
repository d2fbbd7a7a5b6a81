#!/usr/bin/env python3
"""Reads the program's window and preferences over AT-SPI and checks that every control of a
table has the name and role a screen reader announces; prints everything it read. Runs inside
a private D-Bus session (atspi_test.sh), with its own X server and accessibility bus.
    atspi_test.py PROGRAM"""
import os
import subprocess
import sys
import time

program = sys.argv[1]
LIMIT = 60.0  # seconds for anything to appear; only matters when the test fails

# (window, name, role): what a screen reader must find.
EXPECTED = [
    ("Ostrel Scrivet", "Drafts", "list"),
    ("Ostrel Scrivet", "New Draft", "push button"),
    ("Ostrel Scrivet", "Draft", "text"),
    ("Ostrel Scrivet", "Checked text", "text"),
    ("Ostrel Scrivet", "Clear draft", "push button"),
    ("Ostrel Scrivet", "Copy checked text", "push button"),
    ("Ostrel Scrivet", "Accept checked text", "push button"),
    ("Ostrel Scrivet", "no model", "push button"),
    # The panes' buttons: checkable, and so check boxes to a screen reader.
    ("Preferences", "Model", "check box"),
    ("Preferences", "ixo Desk", "check box"),
    ("Preferences", "Scrivet", "check box"),
    ("Preferences", "Ollama address", "text"),
    ("Preferences", "API key", "password text"),
    ("Preferences", "Model", "combo box"),
    ("Preferences", "List models", "push button"),
    # A combo box that takes no typing is named by its choice; its label comes through the
    # labelled-by relation (below).
    ("Preferences", "Max", "combo box"),
    ("Preferences", "Check the model server", "push button"),
    ("Preferences", "ixo address", "text"),
    ("Preferences", "API token", "password text"),
    ("Preferences", "Check the desk", "push button"),
    ("Preferences", "Custom prompt", "text"),
    ("Preferences", "Mark changes in the checked text", "check box"),
]


def wait_for(condition, what):
    end = time.monotonic() + LIMIT
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            sys.exit("FAIL: %s did not happen in %d seconds" % (what, LIMIT))
        time.sleep(0.1)


children = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    children.append(p)
    return p


try:
    # -noreset: otherwise the server resets when its last client leaves (the bus launcher
    # after it has published the bus), and the program connecting just then is refused.
    xvfb = start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                  "-noreset"], stdout=subprocess.PIPE)
    display = ":" + xvfb.stdout.readline().decode().strip()
    os.environ["DISPLAY"] = display
    start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_ACCESSIBILITY="1")
    # No model server is set: the program opens its preferences in front of the window.
    app_process = start([program], env=env)

    import pyatspi  # after DISPLAY and the bus are there: it connects when imported

    def application():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            try:
                if a is not None and a.get_process_id() == app_process.pid:
                    return a
            except Exception:
                pass
        return None

    def labels(node):
        """The names of the labels that say what node is (the labelled-by relation)."""
        out = []
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                out += [relation.getTarget(i).name for i in range(relation.getNTargets())]
        return out

    def walk(node, window, out, depth=0, parent=""):
        try:
            role = node.getRoleName()
            name = node.name or ""
            description = node.description or ""
            states = node.getState()
            focusable = states.contains(pyatspi.STATE_FOCUSABLE)
            showing = states.contains(pyatspi.STATE_SHOWING)
            labelled = labels(node)
        except Exception:
            return
        if role == "frame":
            # The main window's title names the draft too; the preferences' names its pane.
            window = "Ostrel Scrivet" if name.startswith("Ostrel Scrivet") else "Preferences"
        out.append((window, name, role, description, focusable, depth, showing, parent, labelled))
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None and depth < 30:
                walk(child, window, out, depth + 1, role)

    def read():
        app = application()
        if app is None:
            return None
        found = []
        walk(app, "", found)
        windows = {w for w, *_ in found}
        return found if {"Ostrel Scrivet", "Preferences"} <= windows and any(
            n == "Drafts" for _, n, *_ in found) else None

    found = wait_for(read, "the window and the preferences on the accessibility bus")
    # The panes fill in after the windows show: read until every expected control is there.
    def complete():
        now = read()
        if not now:
            return None
        have = {(w, n, r) for w, n, r, *_ in now}
        return now if all(e in have for e in EXPECTED) else None
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        last = complete()
        if last:
            found = last
            break
        found = read() or found
        time.sleep(0.2)

    print("Read over AT-SPI (window | role | name | description | labelled by | focusable):")
    for window, name, role, description, focusable, depth, showing, parent, labelled in found:
        if role in ("menu item", "popup menu", "separator", "menu bar", "menu") or not showing:
            continue  # the menus are Qt's own; hidden panes are read when shown
        print("  %-14s %s%-14s %-34r %r%s%s" % (window, "  " * min(depth, 6), role, name, description,
                                               " labelled by %r" % labelled if labelled else "",
                                               " focusable" if focusable else ""))
    have = {(w, n, r) for w, n, r, *_ in found}
    missing = [e for e in EXPECTED if e not in have]
    # The fields' labels are tied to them, so a screen reader reads "Thinking:" with its box.
    labelled = {(n, r): l for w, n, r, _, _, _, _, _, l in found if w == "Preferences"}
    for name, role, label in [("Ollama address", "text", "Ollama address:"),
                              ("API key", "password text", "API key:"), ("Model", "combo box", "Model:"),
                              ("Max", "combo box", "Thinking:"), ("ixo address", "text", "ixo address:"),
                              ("API token", "password text", "API token:"),
                              ("Custom prompt", "text", "Custom prompt:")]:
        if label not in labelled.get((name, role), []):
            missing.append(("Preferences", name, role + " labelled by " + label))
    # The checked pane tells its marks in words: with nothing written yet, there are none.
    told = [d for w, n, r, d, *_ in found if (w, n, r) == ("Ostrel Scrivet", "Checked text", "text")]
    if told != ["No changes"]:
        missing.append(("Ostrel Scrivet", "Checked text", "text described %r, not 'No changes'" % told))
    # Every control on show has a name (the parts Qt builds inside a combo box aside).
    nameless = [(w, r) for w, n, r, _, _, _, showing, parent, _ in found
                if showing and parent != "combo box"
                and r in ("push button", "text", "password text", "list", "combo box", "check box",
                          "toggle button") and not n.strip()]
    for window, name, role in missing:
        print("FAIL: no %s named %r in %s" % (role, name, window))
    for window, role in nameless:
        print("FAIL: a %s without a name in %s" % (role, window))
    print("%d controls checked, %d missing, %d without a name" % (len(EXPECTED), len(missing), len(nameless)))
    sys.exit(1 if missing or nameless else 0)
finally:
    for p in reversed(children):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
