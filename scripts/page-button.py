#!/usr/bin/python3
"""Finds a button of the launcher's page by its name, the way a screen reader
does (the accessibility bus), and presses it with the pointer or waits for it.

usage: page-button.py press PATTERN [--within SECONDS]
       page-button.py wait PATTERN [--within SECONDS]

PATTERN is a regular expression matched against the button's accessible name
(its label). `press` waits for an enabled button that matches and clicks the
middle of it; `wait` waits for a button that matches. Exit code 0 when done;
1 with a message that lists the page's buttons when the time runs out.
"""
import argparse
import re
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

WINDOW_TITLE = "Kestrova Launcher"


def children(node):
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return []
    found = []
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            found.append(child)
    return found


def launcher_windows():
    """The frames titled like the launcher's window, in every application."""
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        for frame in children(app):
            try:
                if frame.get_name() == WINDOW_TITLE:
                    yield frame
            except gi.repository.GLib.Error:
                continue


def page_buttons():
    """Every push button below the launcher's window: (node, name, enabled, showing)."""
    buttons = []
    stack = list(launcher_windows())
    while stack:
        node = stack.pop()
        try:
            role = node.get_role()
            if role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON):
                states = node.get_state_set()
                buttons.append((node, (node.get_name() or "").strip(),
                                states.contains(Atspi.StateType.ENABLED),
                                states.contains(Atspi.StateType.SHOWING)))
        except gi.repository.GLib.Error:
            continue
        stack.extend(reversed(children(node)))
    return buttons


def describe(buttons):
    if not buttons:
        return "no button found (is the window open and its page loaded?)"
    return ", ".join('"%s"%s' % (name, "" if enabled else " (disabled)")
                     for _, name, enabled, showing in buttons if showing) or "no button shown"


def click(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    if box.width <= 0 or box.height <= 0:
        return False
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                    "click", "1"], check=True)
    return True


def main():
    parser = argparse.ArgumentParser(description="Press or wait for a button of the launcher's page.")
    parser.add_argument("action", choices=["press", "wait"])
    parser.add_argument("pattern")
    parser.add_argument("--within", type=float, default=60.0, help="seconds to wait at most")
    args = parser.parse_args()
    pattern = re.compile(args.pattern)

    deadline = time.monotonic() + args.within
    buttons = []
    while True:
        buttons = page_buttons()
        for node, name, enabled, showing in buttons:
            if not showing or not pattern.search(name):
                continue
            if args.action == "wait":
                print('The page shows the button "%s".' % name)
                return 0
            if enabled and click(node):
                print('Pressed the button "%s".' % name)
                return 0
        if time.monotonic() >= deadline:
            break
        time.sleep(0.5)
    what = "an enabled button" if args.action == "press" else "a button"
    print("page-button: %s named /%s/ did not appear within %g s; the page shows: %s."
          % (what, args.pattern, args.within, describe(buttons)), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
