#!/usr/bin/env python3
"""Prints the benchmark results of one run as ratios against their references.

Each argument is a Google Benchmark JSON file; with repetitions, the medians are used. A ratio
compares two measurements of the same run; the limit column is the target the picture path is
held to.
"""
import json
import sys

runs = {}
context = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    context = data.get("context", context)
    medians = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
    for b in medians or [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]:
        name = b["name"][: -len("_median")] if b in medians else b["name"]
        runs[name] = b


def ms(name):
    b = runs.get(name)
    if not b:
        return None
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    key = "real_time" if name.endswith("real_time") else "cpu_time"
    return b[key] * scale


def find(prefix, args):
    for name in runs:
        if name.startswith(prefix + "/" + args) or name == prefix + args:
            return name
    return None


rows = []


def ratio(label, num, den, limit, higher_is_better=False):
    """limit None: shown for comparison, no target."""
    a, b = ms(num) if num else None, ms(den) if den else None
    if a is None or b is None or b == 0:
        return
    r = a / b
    if limit is None:
        rows.append((label, f"{a:.3f} ms", f"{b:.3f} ms", f"{r:.2f}", "-", "-"))
        return
    ok = r >= limit if higher_is_better else r <= limit
    rows.append((label, f"{a:.3f} ms", f"{b:.3f} ms", f"{r:.2f}", ("≥ " if higher_is_better else "≤ ") + f"{limit}",
                 "ok" if ok else "MISSED"))


def cpu_ratio(label, num, den, show, limit):
    """CPU seconds per second of two benchmarks (the first run whose name starts with each);
    returns the reference's run when both were there."""
    a = next((b for n, b in runs.items() if n.startswith(num)), None)
    b = next((b for n, b in runs.items() if n.startswith(den)), None)
    if not (a and b and b.get("cpu_per_s")):
        return None
    r = a["cpu_per_s"] / b["cpu_per_s"]
    rows.append((label, show(a), show(b), f"{r:.2f}", f"≤ {limit}", "ok" if r <= limit else "MISSED"))
    return b


def path_ratio(label, args):
    # Both rates come from the same benchmark, measured in alternating windows.
    path = find("BM_PicturePath", args)
    if not path:
        return
    fps, tj_fps = runs[path].get("path_fps"), runs[path].get("tj_fps")
    r = runs[path].get("ratio") or (fps / tj_fps if fps and tj_fps else None)
    if r:
        rows.append((label, f"{fps:.1f} fps", f"{tj_fps:.1f} fps", f"{r:.2f}", "≥ 1.9", "ok" if r >= 1.9 else "MISSED"))


for size in ("1920/1080", "1600/900"):
    tj = find("BM_TjCompress2", size + "/0") or find("BM_TjCompress2", size)
    planes = find("BM_EncodeFromPlanes", size)
    conv = find("BM_ToYCbCr1", size + "/0")
    both = find("BM_ConvertEncode1", size + "/0")
    ratio(f"{size.replace('/', 'x')} toYCbCr (1 task) / encode from planes", conv, planes, 0.30)
    ratio(f"{size.replace('/', 'x')} conversion + encode (1 task) / tjCompress2", both, tj, 1.2)
    path_ratio(f"{size.replace('/', 'x')} picture path fps / tjCompress2 fps (1 thread)", size + "/0")

# The area-averaged shrink against the nearest neighbour it replaced, same sizes, one task.
ratio("1920x1080 maxw 1600: area-averaged conversion / nearest-neighbour conversion (1 task)",
      find("BM_ToYCbCr1", "1920/1080/1600"), find("BM_NearestYCbCr1", "1920/1080/1600"), 1.3)

tj = find("BM_TjCompress2", "1920/1080")
scaled = find("BM_ConvertEncode1", "1920/1080/1600")
ratio("1920x1080 maxw 1600: conversion + encode (1 task) / tjCompress2 of 1920x1080", scaled, tj, 1.2)
path_ratio("1920x1080 maxw 1600: picture path fps / tjCompress2 fps of 1920x1080", "1920/1080/1600")

# How much a second core gives at all right now: two tjCompress2 at once against one.
two = next((n for n in runs if n.startswith("BM_TjCompress2/1920/1080/0/real_time/threads:2")), None)
if two and tj:
    two_fps, tj_fps = 2000.0 / ms(two), 1000.0 / ms(tj)
    rows.append(("control: two tjCompress2 at once / one (what the second core adds now)", f"{two_fps:.1f} fps",
                 f"{tj_fps:.1f} fps", f"{two_fps / tj_fps:.2f}", "about 2 when idle", "-"))

ratio("buildDelta, unchanged 1080p, bytes compared / memcmp of both pictures' planes", "BM_DeltaUnchanged",
      "BM_MemcmpPlanes", 2.0)
ratio("buildDelta, one dirty band, frames of one capture run / encode of that band", "BM_DeltaOneBand/real_time",
      "BM_EncodeOneBand", 1.1)
# Frames without the capture loop's knowledge (none in the host) fall back to comparing bytes.
ratio("  the same, frames of no capture run (bytes compared) / encode of that band", "BM_DeltaOneBandCompared/real_time",
      "BM_EncodeOneBand", None)
ratio("damage → delta viewer: a 200x40 change's band converted, compared and sent / encode of that band",
      "BM_DamageToDelta/real_time", "BM_EncodeOneBand", 2.0)
ratio("  band check alone of a 1080p picture (bandsSince; the capture loop does it while converting) / memcmp", "BM_BandsSince/real_time",
      "BM_MemcmpPlanes", 2.0)

# A damage-tracking host's whole picture costs what changed: the strips the change reached are
# converted and encoded, the rest taken from the strip cache (CPU of the whole process).
ratio("whole-picture job, 1080p capture with one 64-row band changed / of a fresh capture (CPU)",
      "BM_WholePictureJob/changed:1/process_time", "BM_WholePictureJob/changed:0/process_time", 0.2)
ratio("  fresh capture, 64-row strips through the cache / without the cache (CPU)",
      "BM_WholePictureJob/changed:0/process_time", "BM_WholePictureJob/changed:2/process_time", None)

# The Windows grab without its screen-to-bitmap copy: one copy out and one in-place pass, each
# about a copy's time (the pass reads and writes the picture again); byte by byte it was 5 to 8.
ratio("1080p screen grab (copy out of the bitmap, black test, byte swap) / one copy of the picture", "BM_Grab",
      "BM_CopyPicture", 3.0)

ratio("VR relay: CPU per forwarded MB, driver link to owning viewer / plain read-and-write relay",
      "BM_VrRelay/process_time", "BM_PlainRelay/process_time", 1.3)

# Where the time goes, stage by stage, in the order a picture passes them.
STAGES = [
    ("worker_takes", "grab → an encode worker has the job"),
    ("convert_start", "grab → conversion start"),
    ("convert", "conversion (deltas: with the band check)"),
    ("worker_wait", "conversion end (or job taken) → first strip starts"),
    ("strip", "one strip (every strip)"),
    ("strip_convert", "  of it: converting its rows"),
    ("strip_encode", "  of it: encoding"),
    ("strips_all", "first strip start → last strip end"),
    ("join", "joining the strips"),
    ("publish", "publishing (sequence check, preview, hub)"),
    ("to_sender", "conversion end → delta sender starts"),
    ("build_delta", "building the delta (band encodes)"),
    ("viewer_queue", "message ready → viewer's write starts"),
    ("socket_write", "socket write"),
    ("read", "write returned → viewer has the last byte"),
]
for name, b in runs.items():
    if name.startswith("BM_EndToEnd"):
        delta = "delta:1" in name
        maxw = name.split("maxw:")[1].split("/")[0] if "maxw:" in name else "1920"
        p50, p99 = (2.5, 6) if delta else (4.5, 8)
        what = " (band deltas)" if delta else " (whole pictures)"
        where = ", default settings (max width 1600)" if maxw == "1600" else ", full width"
        rows.append((f"end to end 1080p{where}{what} grab → viewer's last byte",
                     f"p50 {b.get('p50_ms', 0):.2f} ms", f"p99 {b.get('p99_ms', 0):.2f} ms",
                     f"{b.get('frames', 0):.0f} frames", f"p50 ≤ {p50}, p99 ≤ {p99}",
                     "ok" if b.get("p50_ms", 99) <= p50 and b.get("p99_ms", 99) <= p99 else "MISSED"))
        # The same targets for this machine's speed: the limits above against the work of one
        # picture on one core on the machine where they were set (0.87 ms conversion + 5.4 ms
        # encode of a full-width 1080p picture).
        work = ms("BM_OnePictureOneCore/maxw:" + maxw)
        if work:
            l50, l99 = round(p50 / 6.27, 2), round(p99 / 6.27, 2)
            r50, r99 = b.get("p50_ms", 99) / work, b.get("p99_ms", 99) / work
            rows.append(("    the same / one picture's conversion and encode on one core (" + f"{work:.2f} ms)",
                         f"p50 {r50:.2f}", f"p99 {r99:.2f}", "", f"p50 ≤ {l50}, p99 ≤ {l99}",
                         "ok" if r50 <= l50 and r99 <= l99 else "MISSED"))
        for key, label in STAGES:
            if f"stage_{key}_p50" in b:
                rows.append(("    " + label, f"p50 {b[f'stage_{key}_p50']:.2f} ms", f"p99 {b[f'stage_{key}_p99']:.2f} ms",
                             "", "", ""))

# The Linux host's grab on a private 1080p Xvfb: the grab alone against one copy of the picture,
# and end to end from the grab's start (shared-memory copy included) to the viewer's last byte,
# read against one grabbed picture's conversion and encode on one core. No targets yet: shown
# for comparison with the rows above.
ratio("1080p X11 grab on Xvfb (shared-memory copy, copy out, pointer, black test, byte swap) / one copy of the picture",
      "BM_X11Grab/real_time", "BM_X11CopyPicture/real_time", None)
ratio("X11 damage: grab of a 200x40 change on a 1080p screen / grab of the whole screen",
      "BM_X11GrabChange/real_time", "BM_X11Grab/real_time", 0.1)
for name, b in runs.items():
    if name.startswith("BM_X11EndToEnd"):
        delta = "delta:1" in name
        maxw = name.split("maxw:")[1].split("/")[0] if "maxw:" in name else "1920"
        what = " (band deltas)" if delta else " (whole pictures)"
        where = ", default settings (max width 1600)" if maxw == "1600" else ", full width"
        rows.append((f"X11 end to end 1080p{where}{what} grab start → viewer's last byte",
                     f"p50 {b.get('p50_ms', 0):.2f} ms", f"p99 {b.get('p99_ms', 0):.2f} ms",
                     f"{b.get('frames', 0):.0f} frames", "-", "-"))
        work = ms("BM_X11OnePictureOneCore/maxw:" + maxw)
        if work:
            rows.append(("    the same / one picture's conversion and encode on one core (" + f"{work:.2f} ms)",
                         f"p50 {b.get('p50_ms', 0) / work:.2f}", f"p99 {b.get('p99_ms', 0) / work:.2f}", "", "-", "-"))
        for key, label in STAGES:
            if f"stage_{key}_p50" in b:
                rows.append(("    " + label, f"p50 {b[f'stage_{key}_p50']:.2f} ms", f"p99 {b[f'stage_{key}_p99']:.2f} ms",
                             "", "", ""))

# System sound: seconds of sound converted per second of one core, and a plain copy for scale.
for rate, label in (("48000", "48 kHz"), ("44100", "44.1 kHz")):
    b, ref = runs.get("BM_AudioConvert/" + rate), runs.get("BM_AudioCopyReference/" + rate)
    if b and b.get("x_realtime"):
        x = b["x_realtime"]
        rows.append((f"audio conversion, {label} stereo float → 48 kHz 16-bit (1 core)", f"{x:.0f}x real time",
                     f"copy {ref['x_realtime']:.0f}x" if ref and ref.get("x_realtime") else "-",
                     f"{x / ref['x_realtime']:.3f}" if ref and ref.get("x_realtime") else "-", "≥ 1000x",
                     "ok" if x >= 1000 else "MISSED"))

# System sound: the process's CPU seconds per second of sound captured, converted and handed to
# a viewer's queue. The Linux host records a private PulseAudio server's default sink monitor; the
# Windows capture loop polls a loopback that has a 10 ms packet ready every 10 ms (the system's own
# share of the work is done by its audio service, outside the host).
cpu_ratio("system sound capture, CPU per second of sound: Linux host (PulseAudio) / Windows capture loop",
          "BM_SoundCaptureCpu/1", "BM_SoundCaptureCpu/0",
          lambda b: f"{b['cpu_per_s'] * 1000:.2f} ms/s ({b.get('sound_bytes_per_s', 0) / 1000:.0f} kB/s)", 1.0)

# A still screen against a changing one, one band-delta viewer: the process's CPU seconds per
# second of wall time while the capture loop serves it (grabs per second beside them).
busy = cpu_ratio("idle host CPU per second / busy host CPU per second", "BM_CaptureCpu/still:1",
                 "BM_CaptureCpu/still:0", lambda b: f"{b['cpu_per_s']:.3f} s/s ({b.get('grabs_per_s', 0):.1f} grabs/s)",
                 0.2)
if busy:
    kept = next((b for n, b in runs.items() if n.startswith("BM_CaptureCpu/still:2")), None)
    if kept:
        rows.append(("  the same, the still screen held at the full rate by input arriving all the time / busy",
                     f"{kept['cpu_per_s']:.3f} s/s ({kept.get('grabs_per_s', 0):.1f} grabs/s)",
                     f"{busy['cpu_per_s']:.3f} s/s", f"{kept['cpu_per_s'] / busy['cpu_per_s']:.2f}", "-", "-"))

if context:
    print(f"# {context.get('host_name', '')}: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz,"
          f" {context.get('date', '')}")
w = [max(len(r[i]) for r in rows) if rows else 0 for i in range(6)]
for r in rows:
    print("  ".join(c.ljust(w[i]) for i, c in enumerate(r)))
