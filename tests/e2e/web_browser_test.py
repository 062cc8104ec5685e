#!/usr/bin/env python3
"""Drives the host's control page in headless Chromium and checks it against the JSON interface.

Either start a stand-in server:
    web_browser_test.py --server build/.../zc_web_test_server --shot page.png
(it is run as SERVER --port 0 --data TMPDIR and must print "listening on 127.0.0.1:PORT"),
or point it at a host that is already running:
    web_browser_test.py --url http://127.0.0.1:7430 --config PATH/TO/config.json --shot page.png

Checks: the PIN on the page is the one in /api/state; moving the quality slider with the keyboard
and clicking the control checkbox reach /api/state and config.json; the page stays on its own
origin; every control has a label and is reached with Tab; two columns at 1280 px and one below
760 px. Saves a screenshot of the whole page, then (unless --no-quit) ends the host with the page's
quit button and sees it go.
Chromium is driven over --remote-debugging-pipe, so nothing beyond Python's standard library is needed.
"""
import argparse
import base64
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROME_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe", "--window-size=1280,1000", "--hide-scrollbars",
]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(fn, what, timeout=15.0, step=0.1):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the server or the page may not be ready yet
            last = e
        time.sleep(step)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def get_state(base):
    with urllib.request.urlopen(base + "/api/state", timeout=5) as r:
        return json.loads(r.read().decode("utf-8"))


def read_config(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


class Browser:
    """Chrome DevTools protocol over the pipe pair on fds 3 (commands) and 4 (replies)."""

    def __init__(self, chromium, profile):
        cmd_r, self.cmd_w = os.pipe()
        self.rep_r, rep_w = os.pipe()

        def fds():
            # Move both ends clear of 3 and 4 first: either may already be one of them.
            a, b = fcntl.fcntl(cmd_r, fcntl.F_DUPFD, 10), fcntl.fcntl(rep_w, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen([chromium] + CHROME_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
                                     preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_r)
        os.close(rep_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None
        self.dialogs = []
        self.reply_id = 1 << 30

    def _read_message(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.rep_r, 65536)
            if not chunk:
                raise Failure("chromium closed its DevTools pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        while True:
            m = self._read_message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise Failure(f"{method}: {m['error']}")
                return m.get("result", {})
            if m.get("method") == "Page.javascriptDialogOpening":
                # A confirmation box stops the page until it is answered; say yes at once.
                self.dialogs.append(m["params"]["message"])
                self.reply_id += 1
                os.write(self.cmd_w, json.dumps({"id": self.reply_id, "sessionId": m.get("sessionId"),
                                                 "method": "Page.handleJavaScriptDialog",
                                                 "params": {"accept": True}}).encode() + b"\0")
            self.events.append(m)

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Network.enable")
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})

    def js(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise Failure(f"script error in {expr!r}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def key(self, name, code):
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": name, "code": name,
                                                 "windowsVirtualKeyCode": code, "nativeVirtualKeyCode": code})

    def click_on(self, element_id):
        x, y = self.js(f"""(() => {{ const r = document.getElementById('{element_id}').getBoundingClientRect();
                                     return [r.x + r.width / 2, r.y + r.height / 2]; }})()""")
        self.click(x, y)

    def click(self, x, y):
        self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})

    def requested_urls(self):
        return [e["params"]["request"]["url"] for e in self.events if e.get("method") == "Network.requestWillBeSent"]

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def card_tops(browser):
    return browser.js("""[...document.querySelectorAll('section.card')]
        .map(c => Math.round(c.getBoundingClientRect().top))""")


def run(base, config, shot, chromium, quit):
    st0 = wait_for(lambda: get_state(base), "the server's /api/state", timeout=60, step=0.5)
    profile = tempfile.mkdtemp(prefix="zc-web-chromium-")
    browser = Browser(chromium, profile)
    try:
        browser.open(base + "/")
        pin = wait_for(lambda: (lambda t: t if t and t != "------" else None)(
            browser.js("document.getElementById('pin').textContent")), "the PIN on the page")
        check(pin == get_state(base)["pin"], f"the page shows the PIN of /api/state ({pin})")
        check(browser.js("document.title") == "Zephyrcast", "the document title")
        check(browser.js("document.getElementById('version').textContent") == "v" + st0["version"],
              "the version label")
        want_ips = "   ".join(st0["ips"]) if st0["ips"] else "no network found"
        check(browser.js("document.getElementById('ips').textContent") == want_ips, "the address line")

        check(browser.js("[...document.querySelectorAll('input, select')].every(e => e.labels.length > 0)"),
              "every input and drop-down has a label")
        browser.js("document.activeElement.blur()")
        reached = set()
        for _ in range(12):
            browser.key("Tab", 9)
            reached.add(browser.js("document.activeElement.id"))
        controls = {"quit", "newpin", "monitor", "quality", "maxw", "fpsRange", "control"}
        check(controls <= reached, f"the Tab key reaches every control ({sorted(controls - reached)} missing)")

        # Quality through the keyboard: each arrow press moves the slider one step and posts it.
        q0 = int(browser.js("document.getElementById('quality').value"))
        check(q0 == st0["settings"]["quality"] or not 30 <= st0["settings"]["quality"] <= 95,
              f"the quality slider starts at the state's value ({q0})")
        steps, key, code = (5, "ArrowRight", 39) if q0 <= 90 else (5, "ArrowLeft", 37)
        want_q = q0 + steps if key == "ArrowRight" else q0 - steps
        browser.js("document.getElementById('quality').focus()")
        for _ in range(steps):
            browser.key(key, code)
        check(browser.js("document.getElementById('qualityVal').textContent") == str(want_q),
              f"the quality label follows the slider ({want_q})")

        # The control checkbox with a mouse click on it.
        c0 = bool(browser.js("document.getElementById('control').checked"))
        browser.click_on("control")
        check(bool(browser.js("document.getElementById('control').checked")) == (not c0),
              "the checkbox changed on the page")

        st = wait_for(lambda: (lambda s: s if s["settings"]["quality"] == want_q and s["control"] == (not c0)
                               else None)(get_state(base)), "the changes in /api/state")
        check(True, f"/api/state has quality {st['settings']['quality']} and control {st['control']}")
        cfg = wait_for(lambda: (lambda c: c if c["settings"]["quality"] == want_q and c["control"] == (not c0)
                                else None)(read_config(config)), "the changes in config.json")
        check(cfg["pin"] == pin, f"config.json has quality {want_q}, control {not c0} and the PIN")

        # After the guard has passed the page takes its values from the state again; they must agree.
        time.sleep(2.6)
        check(browser.js("document.getElementById('quality').value") == str(want_q)
              and bool(browser.js("document.getElementById('control').checked")) == (not c0),
              "the page still shows the new values after later state polls")

        preview = [u for u in browser.requested_urls() if "/preview.jpg" in u]
        check(len(preview) >= 2 and all(re.search(r"/preview\.jpg\?\d{12,}$", u) for u in preview)
              and len(set(preview)) == len(preview), "the preview is reloaded with a fresh time query")
        foreign = [u for u in browser.requested_urls() if not u.startswith(base + "/")]
        check(not foreign, f"nothing is fetched from elsewhere {foreign[:3]}")

        tops = card_tops(browser)
        check(tops[0] == tops[1] and tops[2] == tops[3], "two columns at 1280 px")
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 700, "height": 1000, "deviceScaleFactor": 1, "mobile": False})
        tops = card_tops(browser)
        check(len(set(tops)) == len(tops), "one column at 700 px")
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False})

        # Wait for a loaded preview so the screenshot shows it.
        wait_for(lambda: browser.js("(() => { const i = document.getElementById('preview');"
                                    " return i.complete && i.naturalWidth > 0; })()"), "a loaded preview", timeout=5)
        png = browser.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        os.makedirs(os.path.dirname(os.path.abspath(shot)), exist_ok=True)
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        check(os.path.getsize(shot) > 0, f"screenshot saved to {shot}")

        if quit:
            browser.click_on("quit")
            check(browser.dialogs == ["Stop Zephyrcast?"], f"the quit button asks first {browser.dialogs}")

            def gone():
                try:
                    get_state(base)
                    return False
                except OSError:
                    return True
            wait_for(gone, "the host to end after the quit button", timeout=10)
            check(True, "the host ended after the quit button")
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="http://127.0.0.1:7430")
    ap.add_argument("--config", help="config.json of the host behind --url")
    ap.add_argument("--server", help="a stand-in server program to start on a free port")
    ap.add_argument("--shot", default="web_page.png")
    ap.add_argument("--no-quit", action="store_true", help="leave the host running at the end")
    ap.add_argument("--chromium", default=shutil.which("chromium") or shutil.which("chromium-browser"))
    a = ap.parse_args()
    if not a.chromium:
        print("chromium not found", file=sys.stderr)
        return 2

    server = None
    data = None
    try:
        if a.server:
            data = tempfile.mkdtemp(prefix="zc-web-data-")
            server = subprocess.Popen([a.server, "--port", "0", "--data", data], stdout=subprocess.PIPE, text=True)
            line = server.stdout.readline()
            m = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
            if not m:
                print(f"server did not start: {line!r}", file=sys.stderr)
                return 1
            base, config = "http://" + m.group(1), os.path.join(data, "config.json")
        else:
            if not a.config:
                ap.error("--config is needed with --url")
            base, config = a.url.rstrip("/"), a.config
        run(base, config, a.shot, a.chromium, not a.no_quit)
        if server and not a.no_quit:
            rc = server.wait(timeout=10)
            if rc != 0:
                print(f"FAIL: the server ended with status {rc}", file=sys.stderr)
                return 1
            print("ok: the server ended with status 0")
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    finally:
        if server and server.poll() is None:
            server.terminate()
            server.wait()
        if data:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
