#!/usr/bin/env python3
"""The tables of one bench/run.sh build from module-host bench's JSON files:
   summary.py RESULTS_FOLDER
Every figure is a median over the run's interleaved rounds; every ratio
compares libraries timed in the same rounds of one process."""
import json
import pathlib
import re
import sys

folder = pathlib.Path(sys.argv[1])


def key(path):
    """A library's name from its file: Anal_LP_Coeff, Anal_LP_Coeff_7ed04dd, Floor_F0, ..."""
    return re.sub(r"\.(so|dll)$", "", pathlib.PurePath(path.replace("\\", "/")).name)


def load(name):
    """(library, case, block) -> the run's object."""
    return {(key(e["library"]), e["case"], e["block"]): e
            for e in json.loads((folder / f"{name}.json").read_text())}


runs = {path.stem: load(path.stem) for path in folder.glob("*.json")}
ours = "Anal_LP_Coeff"
old = {"793d5f9": "Anal_LP_Coeff_793d5f9", "99fe4e1": "Anal_LP_Coeff_99fe4e1", "7ed04dd": "Anal_LP_Coeff_7ed04dd",
       "copy": "Anal_LP_Coeff_self"}
floors = ["F0", "F0r", "F1", "F2", "F3", "F4", "F5"]
cases = ["static", "streaming", "events", "list-events", "wind-down"]
blocks = [16, 64, 256, 1024, 4096]


def timed(run, library, case, block):
    entry = runs[run].get((library, case, block))
    return None if entry is None or "skipped" in entry else entry


def median(entry, field="ns_per_sample"):
    return entry[field]["median"]


def ratio(run, other, case, block, field="median"):
    """Ours / other, from other's object; None when not timed."""
    entry = timed(run, other, case, block)
    return None if entry is None else entry["ratio"]["ns_per_sample"][field]


def cell(value, digits=2):
    return "skipped" if value is None else f"{value:.{digits}f}"


dll = next(iter(runs["ours"].values()))["library"].endswith(".dll")

# --- The self-ratio band --------------------------------------------------------
medians, minima = [], []
for name, run in runs.items():
    for (library, _, _), entry in run.items():
        if library == old["copy"] and "ratio" in entry:
            medians.append(entry["ratio"]["ns_per_sample"]["median"])
            minima.append(entry["ratio"]["ns_per_sample"]["min"])
band = f"{min(medians):.2f} to {max(medians):.2f} of the medians, {min(minima):.2f} to {max(minima):.2f} of the minima"

# --- Three modules alone ------------------------------------------------------
modules = [("Gain", "gain", "Gain"), ("C reference", "reference", "reference_module"), (ours, "ours", ours)]
print("module-host bench alone: ns per sample (median), % of one core at 44.1 kHz, "
      "heap allocations / frees per process call:\n")
print("| case | block | " + " | ".join(f"{title} | core % | heap" for title, _, _ in modules) + " |")
print("|---|---:|" + "---:|---:|---:|" * len(modules))
for case in cases:
    for block in blocks:
        cells = []
        for _, run, library in modules:
            entry = timed(run, library, case, block)
            if entry is None:
                cells += ["skipped", "", ""]
                continue
            heap = entry["heap_calls_per_call"]
            cells += [f"{median(entry):.3f}", f"{entry['core_percent']:.4f}",
                      "-" if heap is None else f"{heap['allocations']:.3g} / {heap['frees']:.3g}"]
        print(f"| {case} | {block} | " + " | ".join(cells) + " |")

# --- Ours against the older libraries ---------------------------------------------
print(f"\nOurs / the older library, median ns per sample, one process (self-ratio band of the run: {band}):\n")
print("| case | block | ours, ns/sample | / 793d5f9 | / 99fe4e1 | / 7ed04dd | / copy |")
print("|---|---:|---:|---:|---:|---:|---:|")
for case in cases:
    for block in blocks:
        mine = timed("against", ours, case, block)
        cells = [cell(None if mine is None else median(mine), 3)]
        cells += [cell(ratio("against", library, case, block)) for library in old.values()]
        print(f"| {case} | {block} | " + " | ".join(cells) + " |")

# --- The floors ---------------------------------------------------------------------
print("\nThe floors, timed with ours in one process: ns per sample (median); "
      "in brackets ours / the floor:\n")
print("| case | block | ours | " + " | ".join(floors) + " |")
print("|---|---:|---:|" + "---:|" * len(floors))
for case in cases[:4]:
    for block in blocks:
        mine = timed("floors", ours, case, block)
        cells = [cell(None if mine is None else median(mine), 3)]
        for floor in floors:
            entry = timed("floors", f"Floor_{floor}", case, block)
            cells.append("skipped" if entry is None else f"{median(entry):.3f} ({entry['ratio']['ns_per_sample']['median']:.2f})")
        print(f"| {case} | {block} | " + " | ".join(cells) + " |")


# --- One event's cost -----------------------------------------------------------
def eventCost(n, library):
    events, static = timed(f"events{n}", library, "events", 1024), timed(f"events{n}", library, "static", 1024)
    if events is None or static is None:
        return None
    return (median(events, "ns_per_call") - median(static, "ns_per_call")) / n


eventLibraries = [("ours", ours), ("793d5f9", old["793d5f9"]), ("7ed04dd", old["7ed04dd"]), ("copy", old["copy"]),
                  ("F5", "Floor_F5")]
print("\nOne status event's cost at block 1024, ns: (the call with N events - the call without) / N, "
      "hand-over and host callbacks included:\n")
print("| N | " + " | ".join(title for title, _ in eventLibraries) + " | ours / 7ed04dd | ours / F5 |")
print("|---:|" + "---:|" * (len(eventLibraries) + 2))
for n in (1, 4, 16, 64, 256):
    costs = [eventCost(n, library) for _, library in eventLibraries]
    print(f"| {n} | " + " | ".join(cell(c, 1) for c in costs) +
          f" | {cell(costs[0] / costs[2] if costs[2] else None)} | {cell(costs[0] / costs[4] if costs[4] else None)} |")

# --- Performance IV ----------------------------------------------------------------
rows = []


def goal(text, figure, bound, detail="", minimum=None):
    rows.append((text, figure, bound, detail, minimum))


def ratioGoal(text, run, other, case, block, bound):
    goal(text, ratio(run, other, case, block), bound, minimum=ratio(run, other, case, block, "min"))


for n in (1, 16, 256):
    mine, theirs = eventCost(n, ours), eventCost(n, old["7ed04dd"])
    for bound in (0.60, 0.41) if dll else (0.60,):
        goal(f"one status event / 7ed04dd's, {n} per block{', with the pool' if bound == 0.41 else ''}",
             mine / theirs, bound, f"{mine:.1f} / {theirs:.1f} ns")
for n in (1, 4, 16, 64, 256):
    ratioGoal(f"{n} status events per block / 793d5f9", f"events{n}", old["793d5f9"], "events", 1024, 1.00)
for block in (16, 64):
    worst = max((case for case in cases if ratio("against", old["793d5f9"], case, block) is not None),
                key=lambda case: ratio("against", old["793d5f9"], case, block))
    ratioGoal(f"block {block}, slowest case / 793d5f9 ({worst})", "against", old["793d5f9"], worst, block, 1.00)
streamingBound = 0.40 if dll else 0.45
ratioGoal("streaming / 793d5f9", "against", old["793d5f9"], "streaming", 1024, streamingBound)
ratioGoal("streaming over the whole range / 793d5f9", "wide", old["793d5f9"], "streaming", 1024, streamingBound)
ratioGoal("static / 793d5f9", "against", old["793d5f9"], "static", 1024, 1.00)
ratioGoal("static, 512 instances / 793d5f9", "instances512", old["793d5f9"], "static", 1024, 1.00)
for run, text in (("floors", "streaming"), ("wide", "streaming over the whole range")):
    f0r, f1, f4 = (median(timed(run, f"Floor_{f}", "streaming", 1024)) for f in ("F0r", "F1", "F4"))
    mine = median(timed(run, ours, "streaming", 1024))
    goal(f"research: {text} / (F0r + F4's math)", mine / (f0r + f4 - f1), 1.10,
         f"{mine:.3f} / ({f0r:.3f} + {f4:.3f} - {f1:.3f}) ns")
ratioGoal("research: static / F0", "floors", "Floor_F0", "static", 1024, 1.10)
for case in ("static", "streaming", "events"):
    ratioGoal(f"research: a block-1 process call / 7ed04dd's ({case})", "block1", old["7ed04dd"], case, 1, 0.70)
heap = max(e["heap_calls_per_call"]["allocations"] + e["heap_calls_per_call"]["frees"]
           for e in runs["ours"].values() if "skipped" not in e and e["heap_calls_per_call"] is not None)
goal("heap calls per process call, every case", heap, 0)

print(f"\nPerformance IV on module-host bench, block 1024 unless stated (self-ratio band {band}):\n")
print("| goal | median | of the minima | bound | |")
print("|---|---:|---:|---:|---|")
for text, figure, bound, detail, minimum in rows:
    verdict = "met" if figure <= bound else "MISSED"
    shown = f"{figure:.2f}" + (f" ({detail})" if detail else "")
    print(f"| {text} | {shown} | {'' if minimum is None else f'{minimum:.2f}'} | {bound:.2f} | {verdict} |")
