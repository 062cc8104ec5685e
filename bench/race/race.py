#!/usr/bin/python3
"""Races zephyrcast-host against the screen servers Linux users already run, x11vnc and
x0vncserver (TigerVNC's scraping server), on one private Xvfb at 1920x1080.

Each server is started in turn on that display and watched by race_client while race_activity
plays the same scripted activities: a terminal printing lines, a window dragged across the
screen, full-screen motion at 30 pictures a second, and an idle screen. For each server and
activity it prints the updates a second the client saw, the latency from an X change (the
timestamp block) to the client having decoded it (p50, p99), the bytes a second on the wire,
the server's CPU seconds a second and per update (from /proc), and the PSNR of the client's
final picture against an X screenshot of the frozen screen; then ours/theirs ratios and the
goals read against the better peer. Standard library only; run with /usr/bin/python3.

  bench/race/race.py [--build build/native] [--seconds 20] [--servers x11vnc,x0vncserver,zephyrcast]
                     [--activities terminal,drag,video,idle] [--width W] [--refine-quality Q]
                     [--out FILE] [--keep]
  bench/race/race.py --from FILE.json     (the table of an earlier run)

zephyrcast-host uses the real ports 7420 and 7430: run the race where nothing else uses them.
"""
import argparse
import json
import os
import platform
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCREEN_W, SCREEN_H = 1920, 1080
PIN = "246810"
OUR_PORT = 7420
OUR_WEB_PORT = 7430
ACTIVITIES = ["terminal", "drag", "video", "idle"]
TITLES = {"terminal": "(a) terminal", "drag": "(b) window drag", "video": "(c) video 30 fps", "idle": "(d) idle"}
TICK = os.sysconf("SC_CLK_TCK")


def fail(msg):
    print("race: " + msg, file=sys.stderr)
    sys.exit(1)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, all threads


def listening(port):
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if int(parts[1].rsplit(":", 1)[1], 16) == port and parts[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not 5900 <= port < 6000:
            return port


def free_display():
    for n in range(70, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    fail("no free X display number")


def wait_for(test, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def read_line(proc, seconds):
    """The next stdout line of proc within seconds, or None."""
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    if not ready:
        return None
    return proc.stdout.readline().strip()


def stop(proc, seconds=5):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def refined_counts():
    """The host's running refinement counts (bands, pictures, bytes) from its page, or None."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{OUR_WEB_PORT}/api/state", timeout=5) as r:
            st = json.loads(r.read())
        return st["refinedbands"], st["refinedpictures"], st["refinedbytes"]
    except (OSError, ValueError, KeyError):
        return None


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(q * len(s) + 0.5)) - 1))]


class Race:
    def __init__(self, args):
        self.args = args
        bench = os.path.join(args.build, "bench")
        self.client = os.path.join(bench, "race_client")
        self.activity = os.path.join(bench, "race_activity")
        for exe in (self.client, self.activity):
            if not os.access(exe, os.X_OK):
                fail(f"{exe} is not built (cmake --build --preset native --target race_client race_activity)")
        self.host = args.host or next(
            (p for p in (os.path.join(args.build, "host", "zephyrcast-host"), os.path.join(args.build, "zephyrcast-host"))
             if os.access(p, os.X_OK)), None)
        self.tmp = tempfile.mkdtemp(prefix="zc-race-")
        self.results = []
        self.xvfb = None

    def start_display(self):
        n = free_display()
        self.display = f":{n}"
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                                      "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "xvfb.log"), "w"))
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or self.xvfb.poll() is not None, 10, "Xvfb")
        if self.xvfb.poll() is not None:
            fail("Xvfb did not start (see its log in " + self.tmp + ")")
        self.env = dict(os.environ, DISPLAY=self.display)

    def start_server(self, name):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        if name == "zephyrcast":
            if listening(OUR_PORT):
                fail(f"port {OUR_PORT} is already in use")
            env = dict(self.env)
            for var in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
                d = os.path.join(self.tmp, var.lower())
                os.makedirs(d, mode=0o700, exist_ok=True)
                env[var] = d
            # The host asks adb for headsets every few seconds; the system's adb would leave its
            # server running after the race, so a scripted one with no devices answers instead.
            bin_dir = os.path.join(self.tmp, "bin")
            os.makedirs(bin_dir, exist_ok=True)
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "adb-standin", "adb"),
                        os.path.join(bin_dir, "adb"))
            env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
            proc = subprocess.Popen([self.host, PIN, "--background"], env=env, stdout=log, stderr=log)
            port = OUR_PORT
        else:
            port = free_port()
            if name == "x11vnc":
                cmd = ["x11vnc", "-display", self.display, "-rfbport", str(port), "-localhost", "-nopw",
                       "-forever", "-shared", "-quiet"]
            else:
                # The server program itself (x0vncserver's wrapper would leave us its own pid).
                exe = shutil.which("X0tigervnc") or "x0vncserver"
                cmd = [exe, "-display", self.display, "-rfbport", str(port), "-localhost", "-SecurityTypes", "None",
                       "-AlwaysShared"]
            proc = subprocess.Popen(cmd, env=self.env, stdout=log, stderr=log)
        wait_for(lambda: listening(port) or proc.poll() is not None, 30, name + " to listen")
        if proc.poll() is not None:
            fail(f"{name} ended at start (see {log.name})")
        if name == "zephyrcast" and self.args.refine_quality is not None:
            wait_for(lambda: listening(OUR_WEB_PORT), 30, "the host's page")
            body = json.dumps({"refinequality": self.args.refine_quality}).encode()
            req = urllib.request.Request(f"http://127.0.0.1:{OUR_WEB_PORT}/api/settings", data=body,
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=5).read()
        return proc, port

    def run_one(self, name, mode, proc, port, activity):
        tag = f"{name}-{mode}-{activity}" if mode else f"{name}-{activity}"
        ev, final, shot = (os.path.join(self.tmp, tag + ext) for ext in (".events", ".ppm", ".shot.ppm"))
        if name == "zephyrcast":
            cmd = [self.client, "zc", "127.0.0.1", str(port), ev, final, "--pin", PIN, "--mode", mode,
                   "--width", str(self.args.width), "--quality", "70", "--screen", str(SCREEN_W)]
        else:
            cmd = [self.client, "rfb", "127.0.0.1", str(port), ev, final, "--screen", str(SCREEN_W)]
        client = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(os.path.join(self.tmp, tag + ".err"), "w"),
                                  text=True)
        # A server may send nothing until the screen changes, which the activity's scene does.
        line = read_line(client, 8)
        if client.poll() is not None or (line is not None and not line.startswith("ready")):
            stop(client)
            fail(f"{tag}: the client ended before the activity (see {self.tmp}/{tag}.err)")
        driver = subprocess.Popen([self.activity, activity, str(self.args.seconds), shot, str(self.args.settle)],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        t0 = t1 = None
        r0 = r1 = None
        changes = 0
        c0 = c1 = x0 = x1 = 0.0
        limit = self.args.seconds + 2 * self.args.settle + 30
        while True:
            line = read_line(driver, limit)
            if line is None or line == "":
                stop(client)
                stop(driver)
                fail(f"{tag}: the activity driver stopped early")
            word = line.split()
            if word[0] == "start":
                c0, x0, t0 = cpu_seconds(proc.pid), cpu_seconds(self.xvfb.pid), int(word[1])
                r0 = refined_counts() if name == "zephyrcast" else None
            elif word[0] == "stop":
                c1, x1, t1 = cpu_seconds(proc.pid), cpu_seconds(self.xvfb.pid), int(word[1])
                r1 = refined_counts() if name == "zephyrcast" else None
                changes = int(word[2])
            elif word[0] == "shot":
                break
        # The client's picture is taken while the frozen scene is still up, then the scene goes.
        stop(client, 10)
        driver.stdin.close()
        driver.wait(10)
        events = []
        with open(ev) as f:
            for line in f:
                at, size, age = (int(v) for v in line.split())
                if t0 <= at <= t1:
                    events.append((size, age))
        dur = (t1 - t0) / 1e9
        lat = [age / 1e6 for _, age in events if age >= 0]
        psnr = None
        if os.path.exists(final):
            out = subprocess.run([self.client, "psnr", shot, final], capture_output=True, text=True)
            psnr = float(out.stdout) if out.returncode == 0 else None
        n = len(events)
        r = {
            "server": name, "mode": mode, "activity": activity, "seconds": dur,
            "updates": n, "ups": n / dur, "p50": percentile(lat, 0.50), "p99": percentile(lat, 0.99),
            "samples": len(lat), "bps": sum(s for s, _ in events) / dur,
            "cpu": (c1 - c0) / dur, "cpu_per_update_ms": (c1 - c0) * 1000 / n if n else None,
            "xcpu": (x1 - x0) / dur, "psnr": psnr, "changes": changes / dur, "width": self.args.width,
            "refine_quality": self.args.refine_quality,
        }
        if r0 is not None and r1 is not None:
            # What re-sending still parts at the refinement quality cost within those bytes.
            r["refined_bands"], r["refined_pictures"] = r1[0] - r0[0], r1[1] - r0[1]
            r["refined_bps"] = (r1[2] - r0[2]) / dur
        self.results.append(r)
        print(f"  {label(r):22} {TITLES[activity]:18} {r['ups']:6.1f} upd/s  p50 {fmt(r['p50'], 1)} ms  "
              f"{kb(r['bps']):>8} kB/s  cpu {r['cpu']:.3f} s/s  psnr {fmt(psnr, 2)} dB  "
              f"(X changes {r['changes']:.1f}/s, X server cpu {r['xcpu']:.3f} s/s)"
              + (f" refined {kb(r['refined_bps'])} kB/s" if "refined_bps" in r else ""), file=sys.stderr)
        for path in (ev, final, shot):
            if os.path.exists(path) and not self.args.keep:
                os.remove(path)

    def run(self):
        self.start_display()
        try:
            for name in self.args.servers:
                if name == "zephyrcast" and not self.host:
                    print("race: zephyrcast-host is not built; its rows stay empty", file=sys.stderr)
                    continue
                proc, port = self.start_server(name)
                try:
                    modes = ["picture", "delta"] if name == "zephyrcast" else [None]
                    for mode in modes:
                        for activity in self.args.activities:
                            self.run_one(name, mode, proc, port, activity)
                finally:
                    stop(proc)
        finally:
            stop(self.xvfb)
            if not self.args.keep:
                shutil.rmtree(self.tmp, ignore_errors=True)
            else:
                print("race: files kept in " + self.tmp, file=sys.stderr)


def label(r):
    if r["server"] == "zephyrcast":
        return "zephyrcast " + ("pictures" if r["mode"] == "picture" else "deltas")
    return r["server"]


def fmt(v, digits, width=0):
    s = "n/a" if v is None else f"{v:.{digits}f}"
    return s.rjust(width) if width else s


def rfmt(v, width):
    """A ratio: two decimals, fewer once it is large, so the columns stay aligned."""
    if v is None:
        return "n/a".rjust(width)
    return (f"{v:.2f}" if v < 100 else f"{v:.0f}").rjust(width)


def kb(bps):
    return f"{bps / 1e3:.0f}" if bps >= 10e3 else f"{bps / 1e3:.2f}"


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB, Linux {platform.release()}"


def table(results, seconds):
    lines = []
    out = lines.append
    width = results[0].get("width", SCREEN_W) if results else SCREEN_W
    out(f"Race on one Xvfb {SCREEN_W}x{SCREEN_H}, {seconds:g} s per activity, ours at most {width} px wide "
        f"(PSNR against the screen reduced by area averaging where narrower); {machine()}")
    out("")
    head = (f"{'activity':18} {'server':22} {'upd/s':>7} {'p50 ms':>7} {'p99 ms':>7} {'kB/s':>8} "
            f"{'CPU s/s':>8} {'CPU ms/upd':>10} {'PSNR dB':>8}")
    out(head)
    out("-" * len(head))
    for activity in ACTIVITIES:
        rows = [r for r in results if r["activity"] == activity]
        for r in rows:
            out(f"{TITLES[activity]:18} {label(r):22} {r['ups']:7.1f} {fmt(r['p50'], 1, 7)} {fmt(r['p99'], 1, 7)} "
                f"{kb(r['bps']):>8} {r['cpu']:8.3f} {fmt(r['cpu_per_update_ms'], 2, 10)} {fmt(r['psnr'], 2, 8)}")
    ours = [r for r in results if r["server"] == "zephyrcast"]
    peers = [r for r in results if r["server"] != "zephyrcast"]
    refined = [r for r in ours if "refined_bps" in r]
    if refined:
        out("")
        out("Refinement (still parts re-sent once at the refinement quality), within the kB/s above")
        for r in refined:
            share = r["refined_bps"] / r["bps"] if r["bps"] else 0
            out(f"{TITLES[r['activity']]:18} {label(r):22} {kb(r['refined_bps']):>8} kB/s ({share:.0%}), "
                f"{r['refined_bands']} bands, {r['refined_pictures']} pictures")
    if not ours or not peers:
        return lines

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    out("")
    out("Ratios ours/theirs (PSNR: ours minus theirs, in dB)")
    head = (f"{'activity':18} {'ours / theirs':36} {'upd/s':>6} {'p50':>6} {'p99':>6} {'kB/s':>6} "
            f"{'CPU':>6} {'CPU/upd':>7} {'PSNR':>6}")
    out(head)
    out("-" * len(head))
    for activity in ACTIVITIES:
        for o in (r for r in ours if r["activity"] == activity):
            for p in (r for r in peers if r["activity"] == activity):
                d = None if o["psnr"] is None or p["psnr"] is None else o["psnr"] - p["psnr"]
                out(f"{TITLES[activity]:18} {label(o) + ' / ' + p['server']:36} {rfmt(ratio(o['ups'], p['ups']), 6)} "
                    f"{rfmt(ratio(o['p50'], p['p50']), 6)} {rfmt(ratio(o['p99'], p['p99']), 6)} "
                    f"{rfmt(ratio(o['bps'], p['bps']), 6)} {rfmt(ratio(o['cpu'], p['cpu']), 6)} "
                    f"{rfmt(ratio(o['cpu_per_update_ms'], p['cpu_per_update_ms']), 7)} "
                    f"{'n/a' if d is None else f'{d:+.1f}':>6}")

    out("")
    out("Goals against the better peer of each figure")
    for activity in ACTIVITIES:
        pr = [r for r in peers if r["activity"] == activity]
        for o in (r for r in ours if r["activity"] == activity):
            checks = []
            if activity in ("terminal", "drag"):
                best = min((p for p in pr if p["p50"] is not None), key=lambda p: p["p50"], default=None)
                if best and o["p50"] is not None:
                    x = o["p50"] / best["p50"]
                    checks.append(f"p50 {x:.2f}x {best['server']} ({'met' if x <= 0.5 else 'missed'}, goal <= 0.5x)")
            best = min((p for p in pr if p["cpu_per_update_ms"]), key=lambda p: p["cpu_per_update_ms"], default=None)
            if best and o["cpu_per_update_ms"] is not None:
                x = o["cpu_per_update_ms"] / best["cpu_per_update_ms"]
                checks.append(f"CPU/upd {x:.2f}x {best['server']} ({'met' if x <= 1 else 'missed'}, goal <= 1x)")
            best = min((p for p in pr if p["bps"] > 0), key=lambda p: p["bps"], default=None)
            if best and o["psnr"] is not None and best["psnr"] is not None:
                x = o["bps"] / best["bps"]
                ok = x <= 1.2 and o["psnr"] >= best["psnr"]
                checks.append(f"bytes {x:.2f}x {best['server']} at {o['psnr'] - best['psnr']:+.1f} dB "
                              f"({'met' if ok else 'missed'}, goal <= 1.2x at >= 0 dB)")
            out(f"{TITLES[activity]:18} {label(o):22} " + "; ".join(checks))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build", "native"))
    ap.add_argument("--host", help="the zephyrcast-host program (default: found in the build folder)")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--width", type=int, default=SCREEN_W,
                    help="the width our viewers ask for (default: the screen's; 1600 is the host's default limit)")
    ap.add_argument("--refine-quality", type=int,
                    help="the host's refinement quality (default: its own setting; at or below 70, none)")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds for servers to catch up before and after")
    ap.add_argument("--servers", default="x11vnc,x0vncserver,zephyrcast")
    ap.add_argument("--activities", default=",".join(ACTIVITIES))
    ap.add_argument("--out", help="also write the table here, and the figures as JSON beside it")
    ap.add_argument("--keep", action="store_true", help="keep the logs, events and pictures")
    ap.add_argument("--from", dest="source", help="print the table of an earlier run's JSON instead of racing")
    args = ap.parse_args()
    args.servers = [s for s in args.servers.split(",") if s]
    args.activities = [a for a in args.activities.split(",") if a]
    for a in args.activities:
        if a not in ACTIVITIES:
            fail("unknown activity " + a)
    for s in args.servers:
        if s not in ("x11vnc", "x0vncserver", "zephyrcast"):
            fail("unknown server " + s)
    if args.source:
        with open(args.source) as f:
            results = json.load(f)
        seconds = results[0]["seconds"] if results else args.seconds
        print("\n".join(table(results, round(seconds))))
        return
    race = Race(args)
    race.run()
    lines = table(race.results, args.seconds)
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
            json.dump(race.results, f, indent=1)


if __name__ == "__main__":
    main()
