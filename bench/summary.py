#!/usr/bin/env python3
"""The tables of one bench/run.sh build from module-host bench's JSON files:
   summary.py RESULTS_FOLDER
Every figure is a median over the run's interleaved rounds; every ratio
compares libraries timed in the same rounds."""
import json
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])


def load(name):
    return json.loads((folder / f"{name}.json").read_text())


def entries(name, first_only=True):
    """(case, block) -> the first library's object (with its ratio)."""
    seen = {}
    for entry in load(name):
        key = (entry["case"], entry["block"])
        if key not in seen or not first_only:
            seen[key] = entry
    return seen


def others(name):
    """(case, block) -> the --against library's object."""
    result = {}
    for entry in load(name):
        result[(entry["case"], entry["block"])] = entry
    return result


def median(entry, field="ns_per_sample"):
    return entry[field]["median"]


cases = ["static", "streaming", "events", "list-events", "wind-down"]
blocks = [16, 64, 256, 1024, 4096]
dll = load("ours")[0]["library"].endswith(".dll")

# --- Three modules alone ------------------------------------------------------
modules = [("Gain", entries("gain")), ("C reference", entries("reference")), ("Anal_LP_Coeff", entries("ours"))]
print("module-host bench, ns per sample (median), heap allocations / frees per process call:\n")
print("| case | block | " + " | ".join(f"{name} | heap" for name, _ in modules) + " |")
print("|---|---:|" + "---:|---:|" * len(modules))
for case in cases:
    for block in blocks:
        cells = []
        for _, table in modules:
            entry = table.get((case, block))
            if entry is None or "skipped" in entry:
                cells += ["skipped", ""]
                continue
            heap = entry["heap_calls_per_call"]
            cells += [f"{median(entry):.3f}",
                      "-" if heap is None else f"{heap['allocations']:.3g} / {heap['frees']:.3g}"]
        print(f"| {case} | {block} | " + " | ".join(cells) + " |")

# --- Ours against the older libraries ---------------------------------------------
selfBand, selfMinima = [], []
for name in ["against-self", "wide-self", "instances512-self"] + [f"events{n}-self" for n in (1, 4, 16, 64, 256)]:
    for entry in entries(name).values():
        if "ratio" in entry:
            selfBand.append(entry["ratio"]["ns_per_sample"]["median"])
            selfMinima.append(entry["ratio"]["ns_per_sample"]["min"])
band = (f"{min(selfBand):.2f} to {max(selfBand):.2f} of the medians, "
        f"{min(selfMinima):.2f} to {max(selfMinima):.2f} of the minima")
print(f"\nOurs / the older library, median ns per sample (self-ratio band of the run: {band}):\n")
print("| case | block | / 793d5f9 | / 99fe4e1 | / 7ed04dd | / copy |")
print("|---|---:|---:|---:|---:|---:|")
against = {other: entries(f"against-{other}") for other in ("793d5f9", "99fe4e1", "7ed04dd", "self")}
for case in cases:
    for block in blocks:
        cells = []
        for other in ("793d5f9", "99fe4e1", "7ed04dd", "self"):
            entry = against[other].get((case, block))
            cells.append("skipped" if entry is None or "ratio" not in entry
                         else f"{entry['ratio']['ns_per_sample']['median']:.2f}")
        print(f"| {case} | {block} | " + " | ".join(cells) + " |")

# --- Performance IV ----------------------------------------------------------------
rows = []


def goal(text, figure, bound, detail="", minimum=None):
    rows.append((text, figure, bound, detail, minimum))


def ratioGoal(text, entry, bound):
    ratio = entry["ratio"]["ns_per_sample"]
    goal(text, ratio["median"], bound, minimum=ratio["min"])


def eventCost(name, n):
    mine, theirs = entries(name), others(name)
    cost = []
    for table in (mine, theirs):
        events, static = table[("events", 1024)], table[("static", 1024)]
        cost.append((median(events, "ns_per_call") - median(static, "ns_per_call")) / n)
    return cost


for n in (1, 16, 256):
    ours, old = eventCost(f"events{n}-7ed04dd", n)
    goal(f"one status event / 7ed04dd's, {n} per block", ours / old, 0.60, f"{ours:.1f} / {old:.1f} ns")
    if dll:
        goal(f"the same, the DLL with the pool", ours / old, 0.41)
for n in (1, 4, 16, 64, 256):
    ratioGoal(f"{n} status events per block / 793d5f9", entries(f"events{n}-793d5f9")[("events", 1024)], 1.00)
for block in (16, 64):
    worst = max((against["793d5f9"][(case, block)] for case in cases
                 if "ratio" in against["793d5f9"].get((case, block), {})),
                key=lambda e: e["ratio"]["ns_per_sample"]["median"])
    ratioGoal(f"block {block}, slowest case / 793d5f9 ({worst['case']})", worst, 1.00)
streamingBound = 0.40 if dll else 0.45
ratioGoal("streaming / 793d5f9", against["793d5f9"][("streaming", 1024)], streamingBound)
ratioGoal("streaming over the whole range / 793d5f9", entries("wide-793d5f9")[("streaming", 1024)], streamingBound)
ratioGoal("static / 793d5f9", against["793d5f9"][("static", 1024)], 1.00)
ratioGoal("static, 512 instances / 793d5f9", entries("instances512-793d5f9")[("static", 1024)], 1.00)
heap = max(e["heap_calls_per_call"]["allocations"] + e["heap_calls_per_call"]["frees"]
           for e in entries("ours").values() if "skipped" not in e and e["heap_calls_per_call"] is not None)
goal("heap calls per process call, every case", heap, 0)

print(f"\nPerformance IV on module-host bench, block 1024 unless stated (self-ratio band {band}):\n")
print("| goal | median | of the minima | bound | |")
print("|---|---:|---:|---:|---|")
for text, figure, bound, detail, minimum in rows:
    verdict = "met" if figure <= bound else "MISSED"
    shown = f"{figure:.2f}" + (f" ({detail})" if detail else "")
    print(f"| {text} | {shown} | {'' if minimum is None else f'{minimum:.2f}'} | {bound:.2f} | {verdict} |")
