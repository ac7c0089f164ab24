#!/usr/bin/env python3
"""The engine's benchmark: compile time, peak memory and execution speed of
ember side by side with V8 (TurboFan only, one thread) and native code.

  python3 bench/engine/bench.py [--build build] [--parts compile,shapes,exec]
      [--rounds 5] [--core N] [--opt-level LEVEL]
      [--ember-flags="FLAGS"] [--quick] [--only REGEX] [--out FILE]
  python3 bench/engine/bench.py --check-kernels     (the CTest smoke test)

Parts:
  compile  four real modules from npm (downloaded with `npm pack` into
           BUILD/bench-cache, never committed): compile time and peak RSS
  shapes   generated hostile modules: many tiny functions, one function with
           many locals and if/else diamonds, a 512 MiB data segment
  exec     the C kernels of bench/engine/kernels, run(n) timed natively, in
           ember and in V8 after a warm-up call; the checksums must agree

Every figure is a ratio measured side by side: each round runs every item on
each side (the order of the sides rotates from round to round), each timed
process pinned to one core with taskset. A cell shows the median of the
per-round ratios and their spread (min..max). Items whose first round takes
longer than --max-item-seconds on some side run that one round only; the
table says so. Compile time is Engine::precompile timed in-process
(ember_bench) against `new WebAssembly.Module(bytes)`; peak memory is each
process's maximum RSS from /usr/bin/time, the process's own baseline
included on both sides.

Our side runs as the workers do: NaN canonicalisation, the four post-MVP
features, OptLevel::SpeedAndSize, one thread. --opt-level and --ember-flags
add `ember compile` flags after those (later flags win). A module or shape
our engine (or V8) refuses is shown as refused, with the reason.
"""

import argparse
import concurrent.futures
import datetime
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(SOURCE_DIR))

OUR_DEFAULT_FLAGS = ["--all-features", "--opt-level", "speed-and-size"]
NODE_FLAGS = ["--no-liftoff", "--no-wasm-tier-up", "--no-wasm-lazy-compilation", "--single-threaded"]

# (label, npm package at a pinned version, the module's path in the package).
NPM_MODULES = [
    ("sqlite3.wasm", "@sqlite.org/sqlite-wasm@3.41.2", "package/sqlite-wasm/jswasm/sqlite3.wasm"),
    ("index_bg.wasm (resvg)", "@resvg/resvg-wasm@2.6.2", "package/index_bg.wasm"),
    ("wasm_bg.wasm (swc)", "@swc/wasm@1.16.31", "package/wasm_bg.wasm"),
    ("esbuild.wasm", "esbuild-wasm@0.28.2", "package/esbuild.wasm"),
]
QUICK_NPM_MODULES = {"sqlite3.wasm", "index_bg.wasm (resvg)"}

REFUSED_STATUS = 3


class Failure(Exception):
    """A broken setup or a wrong result: the run stops with this text."""


# ---------------------------------------------------------------------------
# Module encoding, for the generated shapes.


def leb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        done = (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40)
        out.append(byte if done else byte | 0x80)
        if done:
            return bytes(out)


def section(number, payload):
    return bytes([number]) + leb(len(payload)) + payload


def vector(items):
    return leb(len(items)) + b"".join(items)


def name(text):
    return leb(len(text)) + text.encode()


I32 = 0x7F
LOCAL_GET, LOCAL_SET, I32_CONST, I32_ADD = 0x20, 0x21, 0x41, 0x6A
IF, ELSE, END, EMPTY = 0x04, 0x05, 0x0B, 0x40
HEADER = b"\0asm\1\0\0\0"
TYPE_I32_TO_I32 = section(1, vector([bytes([0x60, 1, I32, 1, I32])]))


def export_function(index, label="f"):
    return section(7, vector([name(label) + bytes([0]) + leb(index)]))


def tiny_functions_module(count):
    """`count` functions (i32) -> i32, each one add of a small constant."""
    bodies = [bytes([7, 0, LOCAL_GET, 0, I32_CONST, k & 0x3F, I32_ADD, END]) for k in range(64)]
    code = bytearray(leb(count))
    for k in range(count):
        code += bodies[k & 63]
    return (HEADER + TYPE_I32_TO_I32 + section(3, leb(count) + bytes(count)) + export_function(0) +
            section(10, bytes(code)))


def diamonds_module(locals_count, diamonds):
    """One function (i32) -> i32 with `locals_count` i32 locals, each seeded
    from the parameter, then `diamonds` if/else diamonds, each on one local
    and assigning a different local on either arm, then the sum of every
    local: every local is live across every join. A diamond is 22 bytes or
    less, so that even 4,000 locals and 8,500 diamonds stay a function
    compilers optimise as usual (under 256 KiB of body)."""
    body = bytearray(vector([leb(locals_count) + bytes([I32])]))
    for i in range(1, locals_count + 1):
        body += bytes([LOCAL_GET, 0, I32_CONST]) + sleb(i) + bytes([I32_ADD, LOCAL_SET]) + leb(i)

    def local(k, step, offset):
        return leb(1 + (k * step + offset) % locals_count)

    for k in range(diamonds):
        body += bytes([LOCAL_GET]) + local(k, 1, 0) + bytes([IF, EMPTY, LOCAL_GET]) + local(k, 3, 1)
        body += bytes([I32_CONST, k & 0x3F, I32_ADD, LOCAL_SET]) + local(k, 7, 2)
        body += bytes([ELSE, LOCAL_GET]) + local(k, 11, 3) + bytes([LOCAL_SET]) + local(k, 5, 4) + bytes([END])
    body += bytes([LOCAL_GET, 1])
    for i in range(2, locals_count + 1):
        body += bytes([LOCAL_GET]) + leb(i) + bytes([I32_ADD])
    body += bytes([END])
    code = vector([leb(len(body)) + bytes(body)])
    return HEADER + TYPE_I32_TO_I32 + section(3, vector([leb(0)])) + export_function(0) + section(10, code)


def data_segment_module(size):
    """A memory just large enough for one active data segment of `size`
    bytes of a repeating pattern."""
    pages = (size + 65535) // 65536
    memory = section(5, vector([bytes([0]) + leb(pages)]))
    pattern = bytes((i * 37 + 11) & 0xFF for i in range(4096))
    data = pattern * (size // len(pattern)) + pattern[:size % len(pattern)]
    segment = bytes([0, I32_CONST, 0, END]) + leb(size) + data
    return HEADER + memory + section(11, leb(1) + segment)


MIB = 1 << 20
# (label, generator, arguments, in the quick set)
SHAPES = [
    ("100,000 tiny functions", tiny_functions_module, (100_000,), True),
    ("1,000,000 tiny functions", tiny_functions_module, (1_000_000,), False),
    ("1,000 locals x 1,000 diamonds", diamonds_module, (1000, 1000), True),
    ("2,000 locals x 2,000 diamonds", diamonds_module, (2000, 2000), True),
    ("3,000 locals x 3,000 diamonds", diamonds_module, (3000, 3000), False),
    ("4,000 locals x 4,000 diamonds", diamonds_module, (4000, 4000), False),
    ("2,000 locals x 8,500 diamonds", diamonds_module, (2000, 8500), False),
    ("4,000 locals x 8,500 diamonds", diamonds_module, (4000, 8500), False),
    ("512 MiB data segment", data_segment_module, (512 * MIB,), False),
    ("64 MiB data segment", data_segment_module, (64 * MIB,), True),
]
# Bumped whenever a generator changes, so cached files are remade.
SHAPES_VERSION = 2

# ---------------------------------------------------------------------------
# Environment.


class Setup:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.cache = os.path.join(self.build, "bench-cache")
        self.ember = os.path.join(self.build, "platform/engine/ember")
        self.runner = os.path.join(self.build, "bench/engine/ember_bench")
        self.kernels = os.path.join(self.build, "bench/engine/kernels")
        self.node = shutil.which("node")
        self.npm = shutil.which("npm")
        self.our_flags = OUR_DEFAULT_FLAGS + (["--opt-level", args.opt_level] if args.opt_level else [])
        self.our_flags += args.ember_flags.split()
        self.work = None
        self.config_artifact = None

    def require(self, parts, check_only):
        missing = []

        def need(condition, text):
            if not condition:
                missing.append(text)

        need(os.access(self.ember, os.X_OK), f"the ember tool ({self.ember}): cmake --build {self.build} --target ember")
        need(os.access(self.runner, os.X_OK),
             f"the runner ({self.runner}): configure with -DKEX_BENCH=ON, cmake --build {self.build} --target ember_bench")
        if check_only:
            parts = ["exec"]
        if "exec" in parts:
            built = [os.path.join(self.kernels, k + suffix) for k in kernel_names() for suffix in (".wasm", ".native")]
            need(all(map(os.path.exists, built)),
                 f"the kernels ({self.kernels}): cmake --build {self.build} --target ember_bench_kernels "
                 "(needs clang-19 and wasm-ld-19: apt-get install clang-19 lld-19)")
        if not check_only:
            need(self.node, "node (Node.js) for the V8 side: apt-get install nodejs")
            need(shutil.which("taskset"), "taskset, to pin each timed process: apt-get install util-linux")
        if "compile" in parts or "shapes" in parts:
            need(os.access("/usr/bin/time", os.X_OK), "/usr/bin/time, for the peak memory: apt-get install time")
        if "compile" in parts:
            need(self.npm or self.all_modules_cached(), "npm, to download the modules: apt-get install npm")
        if missing:
            raise Failure("missing:\n  " + "\n  ".join(missing))

    def all_modules_cached(self):
        return all(os.path.exists(self.module_path(label)) for label, _, _ in NPM_MODULES)

    def module_path(self, label):
        package, inner = next((package, inner) for l, package, inner in NPM_MODULES if l == label)
        return os.path.join(self.cache, "npm", package.replace("/", "_"), os.path.basename(inner))

    def start(self):
        os.makedirs(self.cache, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="run-", dir=self.cache)
        empty = os.path.join(self.work, "empty.wasm")
        with open(empty, "wb") as out:
            out.write(HEADER)
        self.config_artifact = os.path.join(self.work, "config.artifact")
        run_checked([self.ember, "compile", *self.our_flags, empty, self.config_artifact],
                    "ember refused the flags " + " ".join(self.our_flags))

    def finish(self):
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)


def run_checked(argv, what, cwd=None, timeout=600):
    result = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise Failure(f"{what}: {' '.join(argv)}\n{result.stdout}{result.stderr}")
    return result.stdout


def default_core():
    """The machine's second-highest core, whatever this process is pinned to."""
    return max(os.cpu_count() - 2, 0)


def kernel_names():
    return sorted(f[:-2] for f in os.listdir(os.path.join(SOURCE_DIR, "kernels")) if f.endswith(".c"))


def kernel_sizes(kernel):
    """The sizes a kernel states on its `run(n) sizes` line."""
    with open(os.path.join(SOURCE_DIR, "kernels", kernel + ".c")) as source:
        match = re.search(r"run\(n\) sizes -- bench: (\d+), quick: (\d+), check: (\d+)", source.read())
    if not match:
        raise Failure(f"kernels/{kernel}.c has no line '// run(n) sizes -- bench: N, quick: N, check: N'")
    return dict(zip(("bench", "quick", "check"), map(int, match.groups())))


# ---------------------------------------------------------------------------
# Timed processes.


class Outcome:
    """What one process reported: its "key value" lines, its peak RSS, or
    why it gave none (refused by the compiler, failed, timed out)."""

    def __init__(self, fields=None, rss_kib=None, refused=None, failed=None):
        self.fields = fields or {}
        self.rss_kib = rss_kib
        self.refused = refused
        self.failed = failed

    @property
    def ok(self):
        return self.refused is None and self.failed is None

    @property
    def seconds(self):
        return float(self.fields["seconds"])

    def problem(self):
        return f"refused: {self.refused}" if self.refused is not None else f"failed: {self.failed}"


def run_timed(setup, argv, measure_rss=False):
    prefix = ["taskset", "-c", str(setup.args.core)]
    rss_file = None
    if measure_rss:
        rss_file = os.path.join(setup.work, "rss")
        prefix += ["/usr/bin/time", "-f", "%M", "-o", rss_file]
    process = subprocess.Popen(prefix + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=setup.args.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.communicate()
        return Outcome(failed=f"timed out after {setup.args.timeout:g} s")
    fields = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(" ")
        fields[key] = value
    if process.returncode == REFUSED_STATUS and "refused" in fields:
        return Outcome(refused=fields["refused"])
    # /usr/bin/time writes "Command terminated by signal 9" and the like to its file.
    report = []
    if rss_file and os.path.exists(rss_file):
        with open(rss_file) as f:
            report = f.read().split("\n")
    if process.returncode != 0 or "seconds" not in fields:
        said = [line for line in report[:-2] + stderr.strip().splitlines() if line.strip()]
        return Outcome(failed=(said[-1] if said else f"exit status {process.returncode}")[:200])
    return Outcome(fields, int(report[-2]) if rss_file else None)


def node_command(setup, *args):
    return [setup.node, *NODE_FLAGS, os.path.join(SOURCE_DIR, "v8_side.mjs"), *args]


# ---------------------------------------------------------------------------
# Rounds: every item on every side per round, the sides' order rotating.


class Item:
    def __init__(self, label, sides):
        self.label = label
        self.sides = sides  # side name -> argv
        self.outcomes = {side: [] for side in sides}
        self.stopped = False
        self.single_round = False

    def problem(self, side):
        """The first thing that went wrong on `side`, as a cell's text."""
        return next((o.problem() for o in self.outcomes[side] if not o.ok), None)


def run_rounds(setup, items, measure_rss, progress):
    for round_index in range(setup.args.rounds):
        for item in items:
            if item.stopped or (round_index > 0 and item.single_round):
                continue
            sides = list(item.sides)
            shift = round_index % len(sides)
            for side in sides[shift:] + sides[:shift]:
                outcome = run_timed(setup, item.sides[side], measure_rss)
                item.outcomes[side].append(outcome)
                progress(f"round {round_index + 1}/{setup.args.rounds} {item.label} [{side}]: " +
                         (f"{outcome.seconds:.3f} s" if outcome.ok else outcome.problem()))
            if any(not item.outcomes[s][-1].ok for s in sides):
                item.stopped = True
            elif round_index == 0 and max(item.outcomes[s][0].seconds for s in sides) > setup.args.max_item_seconds:
                item.single_round = True


def seconds_of(outcome):
    return outcome.seconds


def rss_of(outcome):
    return outcome.rss_kib


def seconds_text(value):
    return f"{value:.3f}" if value < 10 else f"{value:.1f}"


def mib_text(kib):
    return f"{kib / 1024:.0f}"


def value_cell(item, side, measure, text):
    """The side's median, or what went wrong on that side."""
    problem = item.problem(side)
    if problem:
        return problem
    return text(statistics.median(measure(o) for o in item.outcomes[side]))


def round_ratios(item, top, bottom, measure):
    if item.problem(top) or item.problem(bottom):
        return []
    return [measure(a) / measure(b) for a, b in zip(item.outcomes[top], item.outcomes[bottom]) if measure(b) > 0]


def ratio_cell(ratios):
    if not ratios:
        return "-"
    text = f"{statistics.median(ratios):.2f}x"
    if len(ratios) > 1:
        text += f" ({min(ratios):.2f}..{max(ratios):.2f})"
    return text


def geomean_cell(ratio_lists):
    medians = [statistics.median(r) for r in ratio_lists if r]
    if not medians:
        return "-"
    return f"{math.exp(sum(map(math.log, medians)) / len(medians)):.2f}x"


def rounds_cell(item):
    return str(min(len(v) for v in item.outcomes.values()))


# ---------------------------------------------------------------------------
# Compile time and peak memory.


def fetch_modules(setup, labels):
    for label, package, inner in NPM_MODULES:
        if label not in labels:
            continue
        target = setup.module_path(label)
        if os.path.exists(target):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not setup.npm:
            raise Failure(f"npm is needed to download {package}: apt-get install npm")
        download = tempfile.mkdtemp(dir=setup.work)
        progress(f"npm pack {package}")
        tarball = run_checked([setup.npm, "pack", "--silent", package], f"npm pack {package}", cwd=download,
                              timeout=900).strip().splitlines()[-1]
        with tarfile.open(os.path.join(download, tarball)) as archive:
            member = archive.extractfile(inner)
            if member is None:
                raise Failure(f"{package} has no {inner}")
            with open(target + ".part", "wb") as out:
                shutil.copyfileobj(member, out)
        os.replace(target + ".part", target)


def shape_path(setup, label):
    slug = re.sub(r"[^A-Za-z0-9]+", "_", label).strip("_")
    return os.path.join(setup.cache, "shapes", f"v{SHAPES_VERSION}_{slug}.wasm")


def make_shapes(setup, shapes):
    os.makedirs(os.path.join(setup.cache, "shapes"), exist_ok=True)
    for label, generator, arguments, _ in shapes:
        target = shape_path(setup, label)
        if not os.path.exists(target):
            progress(f"generating {label}")
            with open(target + ".part", "wb") as out:
                out.write(generator(*arguments))
            os.replace(target + ".part", target)


def compile_items(setup, labelled_paths):
    return [
        Item(label, {
            "ours": [setup.runner, "compile", setup.config_artifact, path],
            "V8": node_command(setup, "compile", path),
        }) for label, path in labelled_paths
    ]


def size_text(size):
    return f"{size / MIB:.1f} MiB" if size >= MIB else f"{size / 1024:.0f} KiB"


def compile_table(items, paths, facts):
    lines = [
        "| module | size | functions | instructions | post-MVP features | rounds | ours (s) | V8 (s) | "
        "time ours/V8 | ours (MiB) | V8 (MiB) | peak memory ours/V8 |",
        "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    time_ratios, memory_ratios = [], []
    for item in items:
        fact = facts.get(item.label, {})
        time_ratios.append(round_ratios(item, "ours", "V8", seconds_of))
        memory_ratios.append(round_ratios(item, "ours", "V8", rss_of))
        cells = [
            item.label,
            size_text(os.path.getsize(paths[item.label])),
            fact.get("functions", "-"),
            fact.get("instructions", "-"),
            fact.get("features", "-"),
            rounds_cell(item),
            value_cell(item, "ours", seconds_of, seconds_text),
            value_cell(item, "V8", seconds_of, seconds_text),
            ratio_cell(time_ratios[-1]),
            value_cell(item, "ours", rss_of, mib_text),
            value_cell(item, "V8", rss_of, mib_text),
            ratio_cell(memory_ratios[-1]),
        ]
        lines.append("| " + " | ".join(cells) + " |")
    if len(items) > 1:
        lines.append(f"| geometric mean of the medians | | | | | | | | {geomean_cell(time_ratios)} | | | "
                     f"{geomean_cell(memory_ratios)} |")
    return lines


FEATURE_OPCODES = [
    ("sign extension", re.compile(r"\bi(32|64)\.extend(8|16|32)_s\b")),
    ("saturating float-to-int", re.compile(r"\.trunc_sat_")),
    ("bulk memory", re.compile(r"\b(memory\.(copy|fill|init)|data\.drop|table\.(copy|init)|elem\.drop)\b")),
    ("reference types", re.compile(r"\b(ref\.(null|func|is_null)|table\.(get|set|grow|size|fill))\b")),
    ("SIMD", re.compile(r"\b(v128|[if](8x16|16x8|32x4|64x2))\.")),
]


FUNCTION_HEADER = re.compile(r"^[0-9a-f]+ func\[\d+\]")


def module_facts(path):
    """Function and instruction counts (every opcode, `end` included) and the
    post-MVP features used, from wabt's wasm-objdump (cached beside the
    module)."""
    cache = path + ".facts-v1.json"
    if os.path.exists(cache) and os.path.getmtime(cache) >= os.path.getmtime(path):
        with open(cache) as f:
            return json.load(f)
    objdump = shutil.which("wasm-objdump")
    if not objdump:
        return {}
    functions = instructions = 0
    features = set()
    with subprocess.Popen([objdump, "-d", path], stdout=subprocess.PIPE, text=True, errors="replace") as dump:
        for line in dump.stdout:
            if FUNCTION_HEADER.match(line):
                functions += 1
                continue
            bar = line.find(" | ")
            if bar < 0:
                continue
            text = line[bar + 3:].strip()
            if not text:
                continue
            instructions += 1
            for feature, pattern in FEATURE_OPCODES:
                if feature not in features and pattern.search(text):
                    features.add(feature)
        if dump.wait() != 0:
            return {}
    header = subprocess.run([objdump, "-x", "-j", "Type", path], capture_output=True, text=True).stdout
    if re.search(r"-> \([^)]*,", header):
        features.add("multi-value")
    facts = {
        "functions": f"{functions:,}",
        "instructions": f"{instructions:,}",
        "features": ", ".join(sorted(features)) or "none",
    }
    with open(cache, "w") as f:
        json.dump(facts, f)
    return facts


def compile_part(setup, labelled_paths, title):
    items = compile_items(setup, labelled_paths)
    paths = dict(labelled_paths)
    facts = {label: module_facts(path) for label, path in labelled_paths}
    run_rounds(setup, items, True, progress)
    return [f"### {title}", ""] + compile_table(items, paths, facts) + [""]


# ---------------------------------------------------------------------------
# Execution.


def kernel_artifacts(setup, kernels):
    """Compiles every kernel once with our flags; their artifacts by name."""

    def compile_one(kernel):
        artifact = os.path.join(setup.work, kernel + ".artifact")
        run_checked([setup.ember, "compile", *setup.our_flags,
                     os.path.join(setup.kernels, kernel + ".wasm"), artifact], f"ember compile of {kernel}")
        return kernel, artifact

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(compile_one, kernels))


def exec_sides(setup, kernel, artifact, n):
    wasm = os.path.join(setup.kernels, kernel + ".wasm")
    sides = {
        "native": [os.path.join(setup.kernels, kernel + ".native"), str(n)],
        "ours": [setup.runner, "exec", artifact, str(n)],
    }
    if setup.node:
        sides["V8"] = node_command(setup, "exec", wasm, str(n))
    return sides


def check_checksums(item, n):
    sums = {side: {o.fields.get("checksum") for o in outcomes if o.ok} for side, outcomes in item.outcomes.items()}
    values = set().union(*sums.values())
    if len(values) > 1:
        text = ", ".join(f"{side} {' '.join(sorted(v))}" for side, v in sums.items())
        raise Failure(f"checksums of {item.label} run({n}) disagree: {text}")


def exec_part(setup, kernels):
    size_key = "quick" if setup.args.quick else "bench"
    sizes = {k: kernel_sizes(k)[size_key] for k in kernels}
    artifacts = kernel_artifacts(setup, kernels)
    items = [Item(k, exec_sides(setup, k, artifacts[k], sizes[k])) for k in kernels]
    run_rounds(setup, items, False, progress)
    lines = [
        "### Execution time of run(n), after one warm-up call",
        "",
        "| kernel | n | rounds | native (s) | ours (s) | V8 (s) | ours/native | ours/V8 | V8/native |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    pairs = [("ours", "native"), ("ours", "V8"), ("V8", "native")]
    ratios = {pair: [] for pair in pairs}
    for item in items:
        check_checksums(item, sizes[item.label])
        for pair in pairs:
            ratios[pair].append(round_ratios(item, *pair, seconds_of))
        cells = [item.label, f"{sizes[item.label]:,}", rounds_cell(item)]
        cells += [value_cell(item, side, seconds_of, seconds_text) for side in ("native", "ours", "V8")]
        cells += [ratio_cell(ratios[pair][-1]) for pair in pairs]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("| geometric mean of the medians | | | | | | " +
                 " | ".join(geomean_cell(ratios[pair]) for pair in pairs) + " |")
    return lines + [""]


def check_kernels(setup):
    """Native, ember and (when node is there) V8 agree on every kernel at its
    check size. Nothing is timed."""
    kernels = kernel_names()
    artifacts = kernel_artifacts(setup, kernels)

    def outcome(argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        fields = dict(line.partition(" ")[::2] for line in result.stdout.splitlines())
        if result.returncode != 0 or "checksum" not in fields:
            return f"failed ({result.stderr.strip()[-200:]})"
        return fields["checksum"]

    def check_one(kernel):
        n = kernel_sizes(kernel)["check"]
        sums = {side: outcome(argv) for side, argv in exec_sides(setup, kernel, artifacts[kernel], n).items()}
        return kernel, n, sums

    bad = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for kernel, n, sums in pool.map(check_one, kernels):
            agree = len(set(sums.values())) == 1 and not sums["native"].startswith("failed")
            print(f"{'ok' if agree else 'MISMATCH'}: {kernel} run({n}) " +
                  ", ".join(f"{side} {value}" for side, value in sums.items()))
            if not agree:
                bad.append(kernel)
    if not setup.node:
        print("note: node not found, V8's checksums not checked")
    if bad:
        raise Failure("checksums disagree: " + ", ".join(bad))
    print(f"{len(kernels)} passed, 0 failed")


# ---------------------------------------------------------------------------


def progress(text):
    print(text, file=sys.stderr, flush=True)


def header_lines(setup, parts):
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    commit = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    node = subprocess.run([setup.node, "--version"], capture_output=True, text=True).stdout.strip()
    return [
        f"## ember benchmark ({datetime.date.today().isoformat()}, commit {commit})",
        "",
        f"- machine: {cpu}, timed processes pinned to core {setup.args.core}; rounds: {setup.args.rounds}"
        f"{' (quick)' if setup.args.quick else ''}; parts: {', '.join(parts)}",
        f"- ours: `ember compile {' '.join(setup.our_flags)}` (NaN canonicalisation on unless disabled), one thread",
        f"- V8: Node.js {node} `{' '.join(NODE_FLAGS)}`",
        "- native: clang-19 -O2 (kernels: -ffreestanding -fno-math-errno on both sides, wasm32 MVP for wasm)",
        "- ratios: median of the per-round ratios (min..max); absolute figures are per-side medians",
        "",
    ]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO_DIR, "build"), help="the CMake build directory")
    parser.add_argument("--parts", default="compile,shapes,exec", help="comma-separated: compile, shapes, exec")
    parser.add_argument("--rounds", type=int, help="rounds per item (default 5, quick 3)")
    parser.add_argument("--core", type=int, default=default_core(), help="the core every timed process runs on")
    parser.add_argument("--opt-level", choices=["none", "speed", "speed-and-size"], help="our side's level")
    parser.add_argument("--ember-flags", default="",
                        help="more `ember compile` flags for our side, written --ember-flags=\"--flag ...\"")
    parser.add_argument("--quick", action="store_true",
                        help="smaller kernel sizes, the smaller modules and shapes, 3 rounds")
    parser.add_argument("--only", help="only the items whose label matches this regular expression")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds before a process is stopped")
    parser.add_argument("--max-item-seconds", type=float, default=60,
                        help="an item slower than this on some side in its first round runs once")
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--check-kernels", action="store_true",
                        help="only check that the kernels' checksums agree at a tiny size (no timing)")
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = 3 if args.quick else 5
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    return args


def main(argv):
    args = parse_args(argv)
    parts = [p.strip() for p in args.parts.split(",") if p.strip()]
    unknown = set(parts) - {"compile", "shapes", "exec"}
    if unknown:
        raise Failure(f"unknown parts: {', '.join(sorted(unknown))} (choose from compile, shapes, exec)")
    only = re.compile(args.only) if args.only else None

    def wanted(label, in_quick_set=True):
        return (not only or only.search(label)) and (in_quick_set or not args.quick)

    setup = Setup(args)
    setup.require(parts, args.check_kernels)
    try:
        setup.start()
        if args.check_kernels:
            check_kernels(setup)
            return 0
        out = open(args.out, "w") if args.out else None

        def emit(lines):
            # Each part as soon as it is done: a later failure loses nothing.
            text = "\n".join(lines) + "\n"
            print(text, end="", flush=True)
            if out:
                out.write(text)
                out.flush()

        emit(header_lines(setup, parts))
        if "compile" in parts:
            labels = [label for label, _, _ in NPM_MODULES if wanted(label, label in QUICK_NPM_MODULES)]
            fetch_modules(setup, labels)
            emit(compile_part(setup, [(label, setup.module_path(label)) for label in labels],
                              "Compile time and peak memory: modules from npm"))
        if "shapes" in parts:
            shapes = [shape for shape in SHAPES if wanted(shape[0], shape[3])]
            make_shapes(setup, shapes)
            emit(compile_part(setup, [(shape[0], shape_path(setup, shape[0])) for shape in shapes],
                              "Compile time and peak memory: hostile shapes"))
        if "exec" in parts:
            emit(exec_part(setup, [k for k in kernel_names() if wanted(k)]))
        return 0
    finally:
        setup.finish()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as failure:
        print(f"bench.py: {failure}", file=sys.stderr)
        sys.exit(1)
