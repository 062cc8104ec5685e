#!/usr/bin/env python3
"""Decodes the access units that the Windows test of the encoder stand-ins wrote, with Debian's
ffmpeg, and checks them against the .expect file beside each: the number of pictures, which of
them the decoder calls key frames, and for H.264 every pixel of every picture against the two
colours of the texture halves (within TOLERANCE per channel)."""
import os
import re
import subprocess
import sys

TOLERANCE = 4  # 8-bit YCbCr 4:2:0 keeps flat colours to a few steps


def check(directory, name):
    expect = {}
    with open(os.path.join(directory, name + ".expect")) as f:
        for line in f:
            key, *vals = line.split()
            expect[key] = vals
    codec = expect["codec"][0]
    width, height = map(int, expect["size"])
    keys = [int(k) for k in expect["keys"]]
    left = list(map(int, expect["left"]))
    right = list(map(int, expect["right"]))
    stream = os.path.join(directory, name + "." + codec)
    run = subprocess.run(["ffmpeg", "-hide_banner", "-v", "info", "-f", codec, "-i", stream, "-vf", "showinfo",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=120)
    log = run.stderr.decode(errors="replace")
    problems = []
    if run.returncode != 0:
        return [f"ffmpeg failed: {log}"]
    if re.search(r"\berror\b", log, re.IGNORECASE):
        problems.append("decoder complained: " + log)
    got_keys = [int(k) for k in re.findall(r"iskey:(\d)", log)]
    if got_keys != keys:
        problems.append(f"key frames {got_keys}, expected {keys}")
    if codec == "h264":
        frame = width * height * 3
        if len(run.stdout) != frame * len(keys):
            return problems + [f"{len(run.stdout)} bytes decoded, expected {frame * len(keys)} ({width}x{height})"]
        # Every pixel of small pictures; of large ones every row and column that is a multiple
        # of a prime step, plus the two columns either side of the seam between the halves.
        step = 1 if width * height <= 100000 else 7
        xs = sorted(set(range(0, width, step)) | {width // 2 - 1, width // 2, width - 1})
        for n in range(len(keys)):
            worst = 0
            for y in sorted(set(range(0, height, step)) | {height - 1}):
                row = run.stdout[n * frame + y * width * 3:n * frame + (y + 1) * width * 3]
                for x in xs:
                    want = left if x < width // 2 else right
                    worst = max(worst, *(abs(row[x * 3 + i] - want[i]) for i in range(3)))
            if worst > TOLERANCE:
                problems.append(f"picture {n}: a channel is {worst} off, more than {TOLERANCE}")
    return problems


def main():
    directory, names = sys.argv[1], sys.argv[2:]
    failed = False
    for name in names:
        problems = check(directory, name)
        print(f"{name}: {'ok' if not problems else 'FAILED'}")
        for p in problems:
            print("  " + p)
        failed |= bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
