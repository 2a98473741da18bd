"""Time a clean build of the package and a rebuild after one changed file,
for an earlier revision and for the working tree, side by side in one run.

Each tree is built the way an install builds it: `pip wheel` with the
package's own build settings, in a fresh build folder, without build
isolation (so that both trees use the same compiler, CMake, Ninja and
pybind11 of this interpreter, and no download is timed). Then one C++ file
is touched and the same build folder is built again, as the dev loop does.

The figure that counts is CPU time: user plus system time of every process
the build ran (compilers, linker, CMake, Ninja, pip), read from the
children's resource usage. It depends little on how many cores there are or
on what else the machine runs, unlike the wall time, which is printed
beside it. With --rounds above 1 the two trees are built in turns and the
lowest figure of each is kept.

    python benchmarks/build_time.py [--base REV] [--rounds N] [--jobs J] [--keep DIR]

The base revision defaults to the last tree that compiled one unit per C++
file with link-time optimisation. Needs scikit-build-core, pybind11, CMake
and Ninja in this interpreter's environment.

Exit status 0 when the working tree's clean build takes at most a third of
the base's CPU time, 1 otherwise.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BASE = "30608bc"
# Present in both trees: the file the one-file rebuild touches.
TOUCHED = Path("src/ramulatedai/configure_ramulatedai/terminal/keys.cpp")
TARGET = 1 / 3


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def export_revision(revision, dest):
    archive = subprocess.run(["git", "-C", str(REPO), "archive", revision], check=True, capture_output=True)
    dest.mkdir(parents=True)
    subprocess.run(["tar", "-x", "-C", str(dest)], input=archive.stdout, check=True)


def export_working_tree(dest):
    listed = subprocess.run(
        ["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True,
        capture_output=True,
    ).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = REPO / name
        if not source.is_file():  # deleted but not yet committed
            continue
        target = dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)


def build(tree, build_dir, jobs):
    """One build of `tree` in `build_dir`: (CPU seconds, wall seconds)."""
    wheels = build_dir.parent / (build_dir.name + "-wheel")
    command = [
        sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-deps",
        f"-Cbuild-dir={build_dir}", "-w", str(wheels), str(tree),
    ]
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
    cpu, wall = children_cpu(), time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    cpu, wall = children_cpu() - cpu, time.perf_counter() - wall
    if done.returncode != 0:
        sys.exit(f"build of {tree} failed:\n{done.stdout}{done.stderr}")
    return cpu, wall


def touch(path):
    stamp = time.time()
    os.utime(path, (stamp, stamp))


def measure(tree, work, jobs):
    """(clean CPU, clean wall, rebuild CPU, rebuild wall) of one fresh build."""
    build_dir = Path(tempfile.mkdtemp(prefix="build-", dir=work))
    clean = build(tree, build_dir, jobs)
    touch(tree / TOUCHED)
    rebuild = build(tree, build_dir, jobs)
    shutil.rmtree(build_dir)
    return clean + rebuild


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", default=BASE, help=f"revision to compare with (default {BASE})")
    parser.add_argument("--rounds", type=int, default=1, help="builds of each tree, in turns (default 1)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel build jobs")
    parser.add_argument("--keep", type=Path, help="folder for the trees and builds, kept afterwards")
    args = parser.parse_args()

    for module in ("scikit_build_core", "pybind11"):
        try:
            __import__(module)
        except ImportError:
            sys.exit(f"{module} is not installed here: pip install scikit-build-core pybind11 ninja cmake")

    work = args.keep or Path(tempfile.mkdtemp(prefix="ramulatedai-build-time-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        trees = {args.base: work / "base", "working tree": work / "new"}
        for path in trees.values():
            if path.exists():
                shutil.rmtree(path)
        export_revision(args.base, trees[args.base])
        export_working_tree(trees["working tree"])

        best = {}
        for round_ in range(args.rounds):
            for label, tree in trees.items():
                figures = measure(tree, work, args.jobs)
                print(f"round {round_ + 1} {label}: clean {figures[0]:.1f} s CPU ({figures[1]:.1f} s wall), "
                      f"after touching {TOUCHED.name} {figures[2]:.1f} s CPU ({figures[3]:.1f} s wall)",
                      flush=True)
                kept = best.get(label)
                best[label] = figures if kept is None else tuple(map(min, kept, figures))
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)

    base, new = best[args.base], best["working tree"]
    print()
    print(f"{'':<24}{'clean CPU':>12}{'clean wall':>12}{'one file CPU':>14}{'one file wall':>15}")
    for label, figures in best.items():
        print(f"{label:<24}" + "".join(f"{value:>{width}.1f}" for value, width in zip(figures, (12, 12, 14, 15))))
    ratio = new[0] / base[0]
    print(f"\nclean build CPU, working tree / {args.base}: {ratio:.2f} (target at most {TARGET:.2f})")
    print(f"one-file rebuild CPU, working tree / {args.base}: {new[2] / base[2]:.2f}")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
