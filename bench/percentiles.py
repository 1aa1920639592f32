"""The percentile the benchmarks report: the sample at that rank of the sorted samples, without
interpolation, so that a reported figure is a time that was measured."""

from __future__ import annotations


def percentile(values: list[float], p: float) -> float:
    """The `p`-th percentile (0 to 100) of `values`."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]
