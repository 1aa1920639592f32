"""The CPU time of a clean Release build of the released module, as a new user's `pip wheel .` of a
fresh clone spends it: user plus system seconds of pip and every compiler and linker it runs.

CPU seconds, not wall time, are the figure: they do not depend on how many cores the build gets or
on what else the machine runs at the time (within a few per cent).

Each revision is cloned afresh from this checkout's repository into a temporary directory and built
there without a compiler cache ("plain"); with several revisions and rounds, the builds are
interleaved (A B A B ...) so that a change of the machine's load falls on all of them alike.

With --ccache, each revision is also built through ccache as scripts/compiler_cache.sh sets it up,
with a cache of its own that starts empty: once in a fresh clone ("cache cold", what a first build
on a new machine pays) and then in another fresh clone ("cache warm", what the next Release build
of any clone, such as the wheel's after ./scripts/run.sh, pays).

Run from the checkout:
`python3 bench/build_cpu_time.py REV [REV ...] [--rounds N] [--jobs N] [--ccache]`, for example
`python3 bench/build_cpu_time.py 7073922 HEAD`. scikit-build-core (and, for --ccache, ccache) must
be installed (scripts/setup.sh installs them).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def children_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def build_environment(jobs: int, clone: Path, cache: Path | None) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("CMAKE_", "SKBUILD_", "CCACHE_"))}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(jobs)
    if cache is None:
        env["CCACHE_DISABLE"] = "1"
    else:
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=str(clone),
                   CCACHE_DIR=str(cache))
    return env


def build_in_fresh_clone(revision: str, jobs: int, scratch: Path,
                         cache: Path | None) -> dict[str, float]:
    clone = Path(tempfile.mkdtemp(prefix="clone-", dir=scratch))
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(REPO), str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", revision], check=True)
    before = children_cpu_seconds()
    started = time.monotonic()
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps",
                    "--no-build-isolation", "--wheel-dir", str(clone / "wheel"), "."],
                   check=True, cwd=clone, env=build_environment(jobs, clone, cache),
                   stdout=subprocess.DEVNULL)
    return {"cpu_s": children_cpu_seconds() - before, "wall_s": time.monotonic() - started}


def builds(revision: str, jobs: int, with_cache: bool) -> dict[str, dict[str, float]]:
    with tempfile.TemporaryDirectory(prefix="kx-build-cpu-") as scratch_dir:
        scratch = Path(scratch_dir)
        results = {"plain": build_in_fresh_clone(revision, jobs, scratch, None)}
        if with_cache:
            cache = scratch / "ccache"
            results["cache cold"] = build_in_fresh_clone(revision, jobs, scratch, cache)
            results["cache warm"] = build_in_fresh_clone(revision, jobs, scratch, cache)
        return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("revisions", nargs="+", help="git revisions of this repository")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4, help="parallel compilations of each build")
    parser.add_argument("--ccache", action="store_true",
                        help="also build through ccache, with the cache cold and then warm")
    args = parser.parse_args()
    commits = {rev: subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", rev],
                                   check=True, capture_output=True, text=True).stdout.strip()
               for rev in args.revisions}
    runs: dict[str, dict[str, list[float]]] = {rev: {} for rev in args.revisions}
    for round_number in range(args.rounds):
        for rev in args.revisions:
            for kind, result in builds(commits[rev], args.jobs, args.ccache).items():
                runs[rev].setdefault(kind, []).append(round(result["cpu_s"], 1))
                print(f"round {round_number + 1} {rev} ({commits[rev]}) {kind}: "
                      f"{result['cpu_s']:.0f} CPU s, {result['wall_s']:.0f} s wall", file=sys.stderr)
    print(json.dumps({rev: {"commit": commits[rev],
                            **{kind: {"cpu_s": cpu, "min_cpu_s": min(cpu)}
                               for kind, cpu in runs[rev].items()}}
                      for rev in args.revisions}, indent=2))


if __name__ == "__main__":
    main()
