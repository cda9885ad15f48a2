"""Whether two Monte Carlo answers agree: per-cell z-scores from both standard errors.

z = (a - b) / sqrt(se_a^2 + se_b^2 + (r max(|a|, |b|))^2), where r = 1e-5 covers the float32 rounding that is
all that separates two backends where every sample sees the same thing. Two answers agree when
- no cell is further apart than the two-sided Student-t quantile of a family-wise rate `alpha` over all cells
  (Bonferroni), with the degrees of freedom of the smaller of the two standard errors;
- the mean of z over the cells that carry a standard error is ~0: sqrt(m) mean(z), scaled by the spread of a
  t variable, stays within the normal quantile of `alpha`. A bias too small to show in any one cell shows
  here. Where an answer comes from replicates, its cells may vary together (one replicate's field lights
  every pixel): the sum of z is then judged by its own spread over the replicates (a Welch test). The
  rounding allowance bounds a bias, so the sum of z is judged by what it exceeds the sum of the cells'
  allowances by: a difference within the allowance in every cell passes however many cells share it, and
  the allowance cannot cancel out of the statistic (as it would from a sum of z divided by the spread of
  that same sum, where each cell's weight carries it);
- and, the control: the same test finds the first answer scaled by 1 + `detect` (a plainly wrong answer,
  5 % by default) different. A comparison without the power to see that proves nothing and fails.
When both backends trace the same random streams their errors are correlated, which only makes the test
conservative (the difference varies less than the summed variances say)."""
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

FLOAT_ROUNDING = 1e-5


@dataclass
class Estimate:
    """A Monte Carlo answer: mean and standard error per cell, and the degrees of freedom of the error
    (math.inf for an exact error, or for a deterministic answer whose error is 0); `rows`, the replicates
    (replicate x cell) when the answer is their mean."""
    mean: np.ndarray
    se: np.ndarray
    df: float = math.inf
    rows: np.ndarray = None

    def __post_init__(self):
        self.mean = np.asarray(self.mean, np.float64)
        self.se = np.broadcast_to(np.asarray(self.se, np.float64), self.mean.shape)
        if self.rows is not None:
            self.rows = np.asarray(self.rows, np.float64).reshape(len(self.rows), -1)

    def scaled(self, factor):
        return Estimate(self.mean * factor, self.se * abs(factor), self.df,
                        None if self.rows is None else self.rows * factor)


def exact(values):
    """A deterministic answer (no standard error)."""
    values = np.asarray(values, np.float64)
    return Estimate(values, np.zeros_like(values))


def from_replicates(rows):
    """Mean and standard error over independent replicates along the first axis."""
    rows = np.asarray(rows, np.float64)
    return Estimate(rows.mean(axis=0), rows.std(axis=0, ddof=1) / math.sqrt(len(rows)), len(rows) - 1, rows)


def spread(a, b, rounding=FLOAT_ROUNDING):
    return np.sqrt(a.se**2 + b.se**2 + (rounding * np.maximum(np.abs(a.mean), np.abs(b.mean)))**2)


def z_scores(a, b, rounding=FLOAT_ROUNDING):
    s = spread(a, b, rounding)
    difference = a.mean - b.mean
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(s > 0, difference / np.where(s > 0, s, 1.0), np.where(difference == 0, 0.0, np.inf))


@dataclass
class Verdict:
    z: np.ndarray
    max_abs_z: float
    max_limit: float
    mean_statistic: float
    mean_limit: float

    @property
    def agree(self):
        return self.max_abs_z < self.max_limit and abs(self.mean_statistic) < self.mean_limit

    def __str__(self):
        return (f"max |z| {self.max_abs_z:.3g} (limit {self.max_limit:.3g}), bias statistic {self.mean_statistic:.3g} "
                f"(limit {self.mean_limit:.3g}) over {self.z.size} cells")


def compare(a, b, alpha=0.01, rounding=FLOAT_ROUNDING):
    """The verdict of the z-test of the answers a and b (Estimates of one shape)."""
    z = z_scores(a, b, rounding).ravel()
    df = min(a.df, b.df)
    max_limit = float(stats.t.isf(alpha / (2 * z.size), df))
    varying = ((a.se > 0) | (b.se > 0)).ravel()
    m = int(varying.sum())
    mean_statistic, mean_limit = 0.0, float(stats.norm.isf(alpha / 2))
    # sum z = sum w (a - b) with w = 1 / spread, less its allowance sum w r max(|a|, |b|)
    w = 1.0 / spread(a, b, rounding).ravel()[varying]
    total = float(z[varying].sum())
    allowance = float((w * rounding * np.maximum(np.abs(a.mean), np.abs(b.mean)).ravel()[varying]).sum())
    beyond = math.copysign(max(0.0, abs(total) - allowance), total)
    if m and (a.rows is not None or b.rows is not None):
        # its variance from each side's replicates
        variance, dfs = 0.0, []
        for e in (a, b):
            if e.rows is not None:
                weighted = e.rows[:, varying] @ w
                variance += weighted.var(ddof=1) / len(weighted)
                dfs.append(len(weighted) - 1)
            else:
                variance += float(((e.se.ravel()[varying] * w) ** 2).sum())
        if variance > 0:
            mean_statistic = beyond / math.sqrt(variance)
            mean_limit = float(stats.t.isf(alpha / 2, min(dfs)))
    elif m and df > 2:
        # independent cells: sqrt(m) mean z, a t variable's spread taken out
        t_spread = math.sqrt(df / (df - 2)) if math.isfinite(df) else 1.0
        mean_statistic = beyond / math.sqrt(m) / t_spread
    return Verdict(z, float(np.abs(z).max(initial=0.0)), max_limit, mean_statistic, mean_limit)


def assert_agree(a, b, what="", alpha=0.01, detect=0.05, rounding=FLOAT_ROUNDING):
    """a and b agree (see the module text), and the test would have found a scaled by 1 + detect wrong."""
    verdict = compare(a, b, alpha, rounding)
    assert verdict.agree, f"{what}: the answers disagree: {verdict}"
    if detect:
        control = compare(a.scaled(1 + detect), b, alpha, rounding)
        assert not control.agree, (f"{what}: too few samples to tell a {detect:.0%} bias from agreement: "
                                   f"{control}")
    return verdict
