#!/usr/bin/env python3
"""A person's road through the real program: started as its own process on a virtual display,
driven with real mouse and key events (xdotool), each step waiting on what the window shows.

The inspection hook (--inspection) only says where the window's items are and what they show;
every press and key goes through the X server. A screenshot of each step is kept in the output
folder; a failure names the step, the last screenshot and the program's error output.

Then, with --backend, a team: `trevix-backend` on a loopback port, two programs with homes of
their own signed in to one account, a ticket written in one showing in the other, the server gone
for a while and back, and the other computer, with a copy of the repository of its own, running
the ticket.

Usage: road.py --program PATH --codex PATH [--backend PATH] --out FOLDER
       (under xvfb-run without a display)
"""

import argparse
import base64
import json
import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

STEP_LIMIT = 45.0  # seconds any one wait may take before the road fails
POLL = 0.1
# A change made on one computer shows on the other within about a second; the road prints the
# time it took and fails only past the step bound (under the sanitizers on a loaded machine one
# inspection answer alone may take that long).
TEAM_SHOWS_WITHIN = STEP_LIMIT
OUTAGE = 10.0  # seconds the team's server stays away


class RoadFailure(Exception):
    pass


class Program:
    """One running trevix-rivu with its own home folder, reached through its inspection socket."""

    def __init__(self, executable, home, folder, environment, out, name):
        self.home = home
        self.out = out
        self.name = name
        self.shots = 0
        self.last_shot = None
        self.stderr_path = out / f"{name}-stderr.log"
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([executable, "--inspection"], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr,
                                        stdin=subprocess.DEVNULL, cwd=folder)
        self.socket_path, self.token = self._inspection()
        self.window_id = self._wait("the window", lambda: self._window_id())

    # --- the inspection socket -------------------------------------------------------------

    def _inspection(self):
        pattern = re.compile(rb"inspection on (\S+) \(token in (\S+)\)")
        deadline = time.monotonic() + STEP_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RoadFailure(f"the program ended with {self.process.returncode} at start")
            found = pattern.search(self.stderr_path.read_bytes())
            if found:
                token = pathlib.Path(found.group(2).decode()).read_text().strip()
                return found.group(1).decode(), token
            time.sleep(POLL)
        raise RoadFailure("the program never served its inspection socket")

    def call(self, command, **parameters):
        return self.extension("ext.rivu.window", command=command, **parameters)

    def extension(self, method, **parameters):
        """One request to an inspection extension; its result, or None when it answers an
        error of its own."""
        request = {"token": self.token, "method": method, "params": parameters}
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(30)  # the usage hook waits up to 20 s for its records
            connection.connect(self.socket_path)
            connection.sendall(json.dumps(request).encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = connection.recv(1 << 20)
                if not chunk:
                    break
                reply += chunk
        answer = json.loads(reply)
        if "error" in answer:
            raise RoadFailure(f"inspection: {answer['error']}")
        result = answer["result"]
        if isinstance(result, dict) and "error" in result:
            return None
        return result

    def _window_id(self):
        window = self.call("window")
        return window["id"] if window else None

    # --- what the window shows -------------------------------------------------------------

    def items(self, **wanted):
        found = self.call("find", **wanted)
        return [item for item in (found or {}).get("items", []) if item["visible"]]

    def _wait(self, what, probe, limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while True:
            if self.process.poll() is not None:
                raise RoadFailure(f"the program ended with {self.process.returncode} while "
                                  f"waiting for {what}")
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                raise RoadFailure(f"{what} did not show within {limit:.0f} s")
            time.sleep(POLL)

    def wait_item(self, limit=STEP_LIMIT, enabled=True, showing=None, **wanted):
        """The first shown item that matches (and shows the text `showing`, when given), once it
        has stopped moving (pages slide in)."""
        last = {}

        def probe():
            items = [i for i in self.items(**wanted) if (i["enabled"] or not enabled)
                     and (showing is None or i.get("text") == showing)]
            if not items:
                last.clear()
                return None
            place = tuple(items[0][key] for key in ("x", "y", "width", "height"))
            settled = last.get("place") == place
            last["place"] = place
            return items[0] if settled else None
        return self._wait(f"the item {wanted}", probe, limit)

    def wait_text(self, text, limit=STEP_LIMIT):
        return self.wait_item(limit=limit, enabled=False, text=text)

    def shot(self, label):
        self.shots += 1
        grabbed = self.call("grab")
        if grabbed:
            path = self.out / f"{self.name}-{self.shots:02d}-{label}.png"
            path.write_bytes(base64.b64decode(grabbed["png"]))
            self.last_shot = path

    # --- real input ------------------------------------------------------------------------

    def _xdotool(self, *arguments):
        subprocess.run(["xdotool", *arguments], check=True, timeout=10)

    @staticmethod
    def _centre(item):
        # The middle of what a person sees of it: a row half under a sheet's edge is pressed
        # where it shows.
        area = item.get("reachable", item)
        return int(area["x"] + area["width"] / 2), int(area["y"] + area["height"] / 2)

    def _focus(self):
        # The display has no window manager: with two windows on it, the keyboard goes to this
        # one only once it is given the focus.
        self._xdotool("windowfocus", "--sync", str(self.window_id))

    def click(self, item):
        x, y = self._centre(item)
        self._focus()
        self._xdotool("mousemove", "--window", str(self.window_id), str(x), str(y))
        self._xdotool("click", "1")

    def press(self, **wanted):
        self.click(self.wait_item(**wanted))

    def type(self, text):
        self._focus()
        self._xdotool("type", "--delay", "15", text)

    def key(self, name):
        self._focus()
        self._xdotool("key", name)

    def width(self):
        return self.call("window")["width"]

    def move(self, x, y):
        self._xdotool("windowmove", str(self.window_id), str(x), str(y))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        print(f"road: {self.name} ended with {self.process.returncode}", flush=True)


class SessionBus:
    """A private session bus with an unlocked Secret Service keyring on it: the desktop services
    a host needs (the host proof lives in the keyring)."""

    def __init__(self, environment):
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
        self.address = self.daemon.stdout.readline().decode().strip()
        if not self.address:
            raise RoadFailure("the session bus did not start")
        environment["DBUS_SESSION_BUS_ADDRESS"] = self.address
        # The keyring forks into the background and ends with the bus.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input=b"road", env=environment, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=20)

    def stop(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()


def mails(mailbox):
    return sorted(mailbox.glob("*.eml")) if mailbox.is_dir() else []


def mailbox_code(mailbox, address, old=(), limit=STEP_LIMIT):
    """The newest sign-in code the backend mailed to `address`, among the mails not in `old`."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for mail in reversed(mails(mailbox)):
            if mail.name in old:
                continue
            text = mail.read_text(errors="replace")
            if f"To: {address}" in text:
                found = re.search(r"Your code is (\d{6})", text)
                if found:
                    return found.group(1)
        time.sleep(POLL)
    raise RoadFailure(f"no sign-in code reached {mailbox}")


def make_checkout(folder):
    folder.mkdir(parents=True)
    git = ["git", "-C", str(folder), "-c", "user.name=Road", "-c", "user.email=road@example.com"]
    subprocess.run(["git", "init", "-q", "-b", "main", str(folder)], check=True)
    for number in range(3):
        (folder / f"note-{number}.txt").write_text(f"note {number}\n")
        subprocess.run([*git, "add", "."], check=True)
        subprocess.run([*git, "commit", "-q", "-m", f"Note {number}"], check=True)


# --- the road's steps ----------------------------------------------------------------------

def sign_in(program, address, mailbox):
    program.shot("sign-in")
    program.press(objectName="trevix-code-email")
    program.type(address)
    old = {mail.name for mail in mails(mailbox)}
    program.press(objectName="trevix-code-email-submit")
    program.press(objectName="trevix-code-otp")
    program.type(mailbox_code(mailbox, address, old))
    program.press(objectName="trevix-code-otp-submit")
    # A new account is asked its name; an account that has one goes straight to its workspace.
    shown = program._wait("the name step or the workspace", lambda: program.items(
        objectName="trevix-code-name") or program.items(objectName="trevix-code-workspace"))
    if shown[0]["objectName"] == "trevix-code-name":
        program.press(objectName="trevix-code-name")
        program.type("Road Runner")
        program.press(objectName="trevix-code-name-submit")
    program.wait_item(objectName="trevix-code-workspace")
    program.shot("workspace")


def new_project(program, checkout):
    # The empty workspace says when this computer is ready to host; the project's folder is one
    # of its own.
    program.wait_text("Desktop app ready")
    program.press(objectName="trevix-code-empty-create-project")
    program.press(objectName="trevix-code-new-project-name")
    program.type("Road Project")
    program.press(objectName="trevix-code-new-project-folder")
    # The desktop's folder dialog opens in the program's working folder, the checkout's parent:
    # pick the checkout's row and open it.
    program.click(program.wait_text(checkout.name))
    program.shot("folder-dialog")
    program.press(text="Open")
    program.wait_item(objectName="trevix-code-new-project-folder-description", enabled=False,
                      showing=checkout.name)
    program.press(objectName="trevix-code-new-project-create")
    program.wait_item(objectName="trevix-code-composer-text-field")
    program.wait_text("Road Project")
    program.shot("project")


def write_ticket(program):
    propose_ticket(program)
    queue_ticket(program)


def propose_ticket(program):
    # A ticket is written through the chat: asked for, the agent saves a proposal with its action
    # tool, the chat shows the proposal's card, and the person queues it from there.
    program.press(objectName="trevix-code-composer-text-field")
    program.type("Please plan the road note.")
    program.key("Return")
    # The organization's first work asks whether finished work may merge on its own.
    program.press(text="Allow automatic merging")
    program.wait_text("Please plan the road note.")
    program.wait_text("Add a road note")
    program.shot("ticket-proposed")


def queue_ticket(program):
    program.press(objectName="trevix-code-add-proposal-to-queue")
    # The board shows the ticket, queued. With a second window on the display a press right
    # after the focus moved is sometimes not taken: pressed again while the card still offers it.
    try:
        program.wait_item(prefix="trevix-code-work-job-", enabled=False, limit=10)
    except RoadFailure:
        if program.items(objectName="trevix-code-add-proposal-to-queue"):
            print("road: the queue press was not taken; pressed again", flush=True)
            program.press(objectName="trevix-code-add-proposal-to-queue")
        program.wait_item(prefix="trevix-code-work-job-", enabled=False)
    program.shot("ticket-queued")


def run_ticket(program, checkout):
    # This computer hosts: it claims the queued ticket's run, the agent edits a file and finishes,
    # and the run integrates locally into the checkout's default branch.
    program.wait_item(prefix="trevix-code-completed-entry-", enabled=False,
                      limit=STEP_LIMIT * 2)
    program.shot("ticket-done")
    # The done card opens the ticket's conversation with its history: the agent's account of its
    # work, then the run's steps to main.
    program.press(prefix="trevix-code-completed-entry-")
    program.wait_text("Wrote road-note.txt.")
    program.shot("ticket-history")
    program.press(objectName="trevix-code-ticket-back")
    program._wait("the project's own chat again",
                  lambda: not program.items(objectName="trevix-code-ticket-back"))

    def merged():
        shown = subprocess.run(["git", "-C", str(checkout), "show", "main:road-note.txt"],
                               capture_output=True, text=True)
        return shown.returncode == 0 and shown.stdout == "The road ran.\n"
    program._wait("the change on the checkout's main branch", merged)
    # The developer hook reports the run's usage as the project's record, under the ticket's label.
    history = program.extension("ext.rivu.usageHistory")
    if not history or history.get("usageRecords", 0) < 1 or not history.get("tickets"):
        raise RoadFailure(f"the usage history hook answered {history}")


def chat(program):
    # The project's chat: a message sent from the composer shows at once, and the agent's reply
    # (the stand-in's scripted turn, claimed by this computer's host) follows it.
    program.press(objectName="trevix-code-composer-text-field")
    program.type("Hello, road")
    program.key("Return")
    # Sent, the message leaves the composer for the timeline.
    program.wait_item(objectName="trevix-code-composer-text-field", enabled=False, showing="")
    program.wait_text("Hello, road")
    program.shot("chat-sent")
    program.wait_text("Hello from the road's agent.")
    # Once the turn has ended in its reply, the answer shows once, not beside its live copy.
    program.wait_item(prefix="trevix-code-row-feed:reply-", enabled=False)
    program._wait("the reply shown once", lambda: len(program.items(
        prefix="trevix-code-row-feed:reply-")) == 1 and not program.items(
        prefix="trevix-code-row-feed:assistant-"))
    program.shot("chat-reply")


def open_project(program):
    # Another computer of the account: the project made on the first shows, selected, with its
    # chat and its board.
    program.wait_text("Road Project")
    program.wait_item(objectName="trevix-code-composer-text-field")
    program.shot("project")


def shared_ticket(first, second):
    queue_ticket(first)
    queued = time.monotonic()
    # As soon as it shows, still sliding in or not.
    second._wait("the first's ticket on the second's board",
                 lambda: second.items(prefix="trevix-code-work-job-"), limit=TEAM_SHOWS_WITHIN)
    print(f"road: the ticket showed in the second {time.monotonic() - queued:.2f} s after the "
          "first showed it queued", flush=True)
    second.shot("ticket-queued")


def outage(backend, first, second):
    """The team's server goes away for a while and comes back on the same folder and port."""
    backend.stop()
    away = time.monotonic()
    # While it is away each window still takes what a person types.
    drafts = ((first, "Written while the server was away"),
              (second, "Kept through the outage"))
    for program, draft in drafts:
        program.press(objectName="trevix-code-composer-text-field")
        program.type(draft)
        program.wait_item(objectName="trevix-code-composer-text-field", enabled=False,
                          showing=draft)
        program.shot("server-away")
    # On purpose a fixed wait: the outage itself lasts this long, whatever the windows show.
    time.sleep(max(0.0, OUTAGE - (time.monotonic() - away)))
    backend.start()
    # Back without a restart: what the first sends now reaches the second, and neither lost its
    # draft or its queued ticket.
    first.press(objectName="trevix-code-composer-text-field")
    first.key("Return")
    first.wait_item(objectName="trevix-code-composer-text-field", enabled=False, showing="")
    second.wait_text(drafts[0][1])
    for program, draft in drafts[1:]:
        program.wait_item(objectName="trevix-code-composer-text-field", enabled=False,
                          showing=draft)
    for program in (first, second):
        program.wait_item(prefix="trevix-code-work-job-", enabled=False)
        program.shot("server-back")


def within(outer, item):
    return (outer["x"] <= item["x"] < outer["x"] + outer["width"]
            and outer["y"] <= item["y"] < outer["y"] + outer["height"])


def client_mode(program):
    # The settings sheet's mode control: this computer stops hosting and the account's work runs
    # on its other computer.
    program.press(objectName="trevix-code-global-settings")
    control = program.wait_item(objectName="trevix-code-host-mode")
    client = [item for item in program.items(objectName="quilm-segment-1")
              if within(control, item)]
    if not client:
        raise RoadFailure("the mode control shows no Client segment")
    program.click(client[0])
    program.wait_item(objectName="trevix-code-host-connection")
    program.shot("client-mode")
    program.key("Escape")
    program._wait("the settings sheet closed",
                  lambda: not program.items(objectName="trevix-code-global-settings-sheet"))


def link_clone(program, clone):
    # A computer without the project's folder links its own copy of the repository in the
    # project's settings (the desktop's folder dialog, then the link at once); it then serves the
    # project's work.
    program.press(objectName="trevix-code-project-settings")
    program.press(objectName="trevix-code-project-settings-code-folder")
    program.click(program.wait_text(clone.name))
    program.shot("clone-dialog")
    program.press(text="Open")

    def linked():
        # A link that fails shows the connection sheet with its error.
        failed = [item for item in program.items(
            objectName="trevix-code-repository-connection-error") if item.get("text")]
        if failed:
            raise RoadFailure(f"the link failed: {failed[0]['text']}")
        # Linked, the folder row names the folder without a note that it is not linked here.
        return program.items(objectName="trevix-code-project-settings-code-folder-subtitle",
                             text=clone.name)
    program._wait("the clone linked", linked)
    program.shot("clone-linked")
    program.press(objectName="trevix-code-project-settings-close")
    program._wait("the project's settings closed", lambda: not program.items(
        objectName="trevix-code-project-settings-sheet"))


def team_run(first, second, clone):
    # Queued before the outage, the ticket runs once the second has the source: both boards
    # show it done, and the change is on the main branch of the second's clone.
    for program in (second, first):
        program.wait_item(prefix="trevix-code-completed-entry-", enabled=False,
                          limit=STEP_LIMIT * 2)
        program.shot("ticket-done")

    def merged():
        shown = subprocess.run(["git", "-C", str(clone), "show", "main:road-note.txt"],
                               capture_output=True, text=True)
        return shown.returncode == 0 and shown.stdout == "The road ran.\n"
    second._wait("the change on the clone's main branch", merged)


class TeamBackend:
    """`trevix-backend` serving one data folder on a loopback port; stopped and started again on
    the same folder and port, as a team's server that went away for a while."""

    def __init__(self, executable, data, out):
        self.executable = executable
        self.data = data
        self.mailbox = data / "mailbox"
        self.log_path = out / "backend-stderr.log"
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.process = None
        self.url = None
        self.start()

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [self.executable, "--data", str(self.data), "--port", str(self.port)],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + STEP_LIMIT
        line = b""
        while not line.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RoadFailure(f"trevix-backend did not start (see {self.log_path})")
            ready, _, _ = select.select([self.process.stdout], [], [], POLL)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                line += chunk
        found = re.search(rb"serving .* at (\S+)", line)
        if not found:
            raise RoadFailure(f"trevix-backend said {line!r}")
        self.url = found.group(1).decode()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stdout.close()


class Road:
    """What the road's programs share: the temporary root, the agent stand-in, and what was
    started (stopped in reverse order at the end)."""

    def __init__(self, arguments, out, root):
        self.arguments = arguments
        self.out = out
        self.root = root
        self.programs = []
        self.buses = []
        self.tools = root / "bin"
        self.tools.mkdir()
        # The agent is the Codex stand-in, first on PATH as `codex`, answering from its scenario.
        (self.tools / "codex").symlink_to(pathlib.Path(arguments.codex).resolve())

    def start(self, name, extra=None):
        """A program with a home, runtime folder, session bus and keyring of its own, started in
        its home's work folder (the checkout's parent, where the desktop's folder dialog opens)."""
        place = self.root / name
        home = place / "home"
        work = home / "work"
        work.mkdir(parents=True)
        runtime = place / "runtime"
        runtime.mkdir(mode=0o700)
        # The host's runs too: by default they go under the system's temporary folder and stay.
        runs = place / "host-runs"
        runs.mkdir()
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("TREVIX_")}
        environment.update({"HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
                            "XDG_CONFIG_HOME": str(home / ".config"),
                            "XDG_DATA_HOME": str(home / ".local/share"),
                            "TREVIX_RIVU_HOST_RUNTIME_DIRECTORY": str(runs)})
        environment["PATH"] = f"{self.tools}{os.pathsep}{environment.get('PATH', '')}"
        # A copy each: the stand-in keeps its rule counters beside the scenario it reads.
        scenario = place / "codex-scenario.json"
        shutil.copyfile(pathlib.Path(__file__).with_name("codex-scenario.json"), scenario)
        environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = str(scenario)
        environment["TREVIX_CODEX_STAND_IN_LOG"] = str(self.out / f"{name}-codex-stand-in.log")
        environment.update(extra or {})
        self.buses.append(SessionBus(environment))
        program = Program(self.arguments.program, home, work, environment, self.out, name)
        self.programs.append(program)
        return program

    def stop(self):
        for program in reversed(self.programs):
            program.stop()
        for bus in reversed(self.buses):
            bus.stop()


def walk(steps):
    for step, run in steps:
        started = time.monotonic()
        try:
            run()
        except (RoadFailure, subprocess.SubprocessError, OSError) as failure:
            raise StepFailure(step, failure) from failure
        print(f"road: {step}: {time.monotonic() - started:.1f} s", flush=True)


class StepFailure(Exception):
    def __init__(self, step, failure):
        super().__init__(f"step '{step}' failed: {failure}")


def alone(road):
    program = road.start("first")
    checkout = program.home / "work" / "road-checkout"
    make_checkout(checkout)
    mailbox = program.home / ".local/share/Trevix Rivu/backend/mailbox"
    walk((("sign in", lambda: sign_in(program, "road@example.com", mailbox)),
          ("new project", lambda: new_project(program, checkout)),
          ("write a ticket", lambda: write_ticket(program)),
          ("run the ticket", lambda: run_ticket(program, checkout)),
          ("chat", lambda: chat(program))))


def team(road, backend_executable):
    backend = TeamBackend(backend_executable, road.root / "team-data", road.out)
    road.backend = backend
    extra = {"TREVIX_RIVU_BACKEND_URL": backend.url}
    first = road.start("team-first", extra)
    second = road.start("team-second", extra)
    # Side by side on the display, so that each one's input reaches only it.
    second.move(first.width() + 20, 0)
    checkout = first.home / "work" / "road-checkout"
    make_checkout(checkout)
    # The second computer's own copy of the same repository, in its work folder. Without a Git
    # server between them it has no origin: a run's work stays in the copy that ran it.
    clone = second.home / "work" / "road-clone"
    subprocess.run(["git", "clone", "-q", str(checkout), str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "remote", "remove", "origin"], check=True)
    address = "team@example.com"
    walk((("team: sign in the first", lambda: sign_in(first, address, backend.mailbox)),
          ("team: sign in the second", lambda: sign_in(second, address, backend.mailbox)),
          # Both host; the first makes the project over a folder of its own.
          ("team: new project in the first", lambda: new_project(first, checkout)),
          # The computer with the checkout answers the project's chat, not the other one.
          ("team: a ticket proposed in the first", lambda: propose_ticket(first)),
          ("team: the project in the second", lambda: open_project(second)),
          ("team: the first stops hosting", lambda: client_mode(first)),
          ("team: a ticket written in the first shows in the second",
           lambda: shared_ticket(first, second)),
          ("team: the backend away and back", lambda: outage(backend, first, second)),
          ("team: the second links its own clone", lambda: link_clone(second, clone)),
          ("team: the second runs the ticket, and both see it done",
           lambda: team_run(first, second, clone))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--codex", required=True, help="the Codex stand-in")
    parser.add_argument("--backend", help="trevix-backend, for the team's road")
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()
    for tool in ("xdotool", "git", "dbus-daemon", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            print(f"road: {tool} is not installed (scripts/setup installs it)", file=sys.stderr)
            return 77
    if not os.environ.get("DISPLAY"):
        # A virtual display of its own, as CI has no other: wide enough for two windows.
        if not shutil.which("xvfb-run") or not shutil.which("xauth"):
            print("road: no X display, and no xvfb-run with its xauth (scripts/setup installs "
                  "them)", file=sys.stderr)
            return 77
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 3300x1100x24",
                               sys.executable, *sys.argv])
    out = pathlib.Path(arguments.out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    root = pathlib.Path(tempfile.mkdtemp(prefix="trevix-road-"))
    road = Road(arguments, out, root)
    road.backend = None
    try:
        alone(road)
        road.stop()
        road.programs, road.buses = [], []
        if arguments.backend:
            team(road, arguments.backend)
        return 0
    except (StepFailure, RoadFailure, subprocess.SubprocessError, OSError) as failure:
        for program in road.programs:
            try:
                program.shot("failure")
            except (RoadFailure, OSError, subprocess.SubprocessError):
                pass
        print(f"road: {failure}", file=sys.stderr)
        for program in road.programs:
            print(f"road: {program.name}'s last screenshot: {program.last_shot}", file=sys.stderr)
        road.stop()
        for program in road.programs:
            print(f"road: {program.name}'s error output:", file=sys.stderr)
            sys.stderr.write(program.stderr_path.read_text(errors="replace")[-6000:])
        if road.backend:
            print("road: trevix-backend's error output:", file=sys.stderr)
            sys.stderr.write(road.backend.log_path.read_text(errors="replace")[-3000:])
        road.programs, road.buses = [], []
        return 1
    finally:
        road.stop()
        if road.backend:
            road.backend.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
