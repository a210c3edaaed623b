#!/usr/bin/env bash
# Runs the benchmarks that carry a goal, once each, and prints every goal as our figure
# against its reference and the ratio (at most 1.00 meets the goal).
#   bench/run-goals.sh [build folder]        (default: build; needs -DORVANTA_BENCH=ON)
# Timings on a shared machine are noisy: run it more than once and compare medians.
set -euo pipefail
BUILD="${1:-build}"
BIN="$BUILD/bench"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

run_json() {  # name, then extra arguments
  local Name="$1"
  shift
  "$BIN/bench_$Name" --benchmark_out="$OUT/$Name.json" --benchmark_out_format=json "$@" \
    >"$OUT/$Name.txt" 2>&1 || { echo "bench_$Name failed:" >&2; tail -20 "$OUT/$Name.txt" >&2; }
}

run_json ProtoMessage --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
run_json Imaging
run_json InferenceQueue
# The ping goal is judged on the median of five runs (each run reports its own median).
run_json KrollBox --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
# The intake goal is judged on the median of three runs (a fresh service each).
run_json FileIntake --benchmark_repetitions=3
# The colliding-keys goal is judged on the median of three runs (each parses both texts).
run_json JsonKeys --benchmark_repetitions=3

python3 - "$OUT" <<'EOF'
import json, os, re, statistics, sys

out = sys.argv[1]

def runs(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return []
    with open(path) as stream:
        return [b for b in json.load(stream)["benchmarks"] if b.get("run_type") == "iteration"]

def median(name, bench, key):
    # Run names carry suffixes such as "/iterations:1/real_time".
    values = [b[key] for b in runs(name)
              if (b["run_name"] == bench or b["run_name"].startswith(bench + "/")) and key in b]
    return statistics.median(values) if values else None

def goal(text, ours, reference, unit):
    if ours is None or reference is None:
        print(f"{text:58} not measured")
        return
    ratio = ours / reference
    mark = "met" if ratio <= 1.0 else "MISSED"
    print(f"{text:58} {ours:10.2f} / {reference:10.2f} {unit:3}  ratio {ratio:5.2f}  {mark}")

for shape in ("Payload50K", "Route200"):
    for op in ("Decode", "Encode"):
        goal(f"Kroll codec {op.lower()} {shape} <= libprotobuf",
             median("ProtoMessage", f"BM_Ours{op}/{shape}", "real_time"),
             median("ProtoMessage", f"BM_Libprotobuf{op}/{shape}", "real_time"), "ns")

imaging = os.path.join(out, "Imaging.txt")
if os.path.exists(imaging):
    start = None
    for line in open(imaging):
        m = re.match(r"pdftoppm process start ([\d.]+) ms", line)
        if m:
            start = float(m.group(1))
            print(f"{'pdftoppm process start (shown apart)':58} {start:10.2f} ms")
        m = re.match(r"(\w+): ConvertPdfToJpegs ([\d.]+) ms, pdftoppm ([\d.]+) ms", line)
        if m:
            ours, theirs = float(m.group(2)), float(m.group(3))
            goal(f"Page export {m.group(1)} <= 1.2 x pdftoppm", ours, 1.2 * theirs, "ms")
            if start is not None and theirs > start:
                goal(f"Page export {m.group(1)} <= 1.2 x pdftoppm less start", ours,
                     1.2 * (theirs - start), "ms")

goal("Inference queue added time per request <= 1 ms",
     median("InferenceQueue", "BM_InferenceQueueOneByOne", "queue_hold_us"), 1000.0, "us")
goal("TKrollBox ping latency <= 1.5 x blocking OpenSSL",
     median("KrollBox", "BM_PingsThroughTKrollBox", "median_us"),
     None if median("KrollBox", "BM_PingsThroughBlockingOpenSsl", "median_us") is None
     else 1.5 * median("KrollBox", "BM_PingsThroughBlockingOpenSsl", "median_us"), "us")
goal("Intake CPU per real two-page fax <= 60 ms",
     median("FileIntake", "BM_FileIntakeHundredPdfs", "cpu_ms_per_doc"), 60.0, "ms")
goal("Intake peak memory, 100 documents queued < 200 MB",
     median("FileIntake", "BM_FileIntakeHundredPdfs", "peak_rss_mb"), 200.0, "MB")
ordinary = median("JsonKeys", "BM_JsonCollidingKeys", "ordinary_ms")
goal("JSON 9 x 10,000 colliding keys <= 3 x other keys",
     median("JsonKeys", "BM_JsonCollidingKeys", "colliding_ms"),
     None if ordinary is None else 3 * ordinary, "ms")
EOF
