"""The z-test of the backend comparisons on synthetic Monte Carlo answers: how often it cries wolf, and that
it finds a 5 % bias that no single cell shows, one wrong cell, and a comparison too weak to find either."""
import numpy as np
import pytest

from agreement import Estimate, assert_agree, compare, exact, from_replicates


def render(rng, truth, spp, bias=1.0):
    """A Monte Carlo image: per cell, the mean and standard error of spp skewed (exponential) samples."""
    samples = rng.exponential(truth * bias, size=(spp,) + truth.shape)
    return from_replicates(samples)


TRUTH = np.random.default_rng(0).uniform(0.5, 2.0, (12, 10))


def test_false_alarms_stay_near_the_stated_rate():
    rng = np.random.default_rng(1)
    rejected = sum(not compare(render(rng, TRUTH, 32), render(rng, TRUTH, 32)).agree for _ in range(400))
    # family-wise 1 % per comparison, plus the skew of the per-cell errors: at most 3 % seen
    assert rejected <= 12, rejected


def test_a_five_percent_bias_is_found_though_no_cell_shows_it():
    rng = np.random.default_rng(2)
    a, b = render(rng, TRUTH, 256, bias=1.05), render(rng, TRUTH, 256)
    verdict = compare(a, b)
    assert verdict.max_abs_z < verdict.max_limit  # no single cell is far off
    assert not verdict.agree and verdict.mean_statistic > verdict.mean_limit
    with pytest.raises(AssertionError, match="the answers disagree"):
        assert_agree(a, b, "biased")


def test_one_wrong_cell_is_found():
    rng = np.random.default_rng(3)
    a, b = render(rng, TRUTH, 256), render(rng, TRUTH, 256)
    a.mean[4, 7] *= 1.5
    verdict = compare(a, b)
    assert verdict.max_abs_z > verdict.max_limit and not verdict.agree


def test_a_comparison_too_weak_to_find_a_bias_fails():
    rng = np.random.default_rng(4)
    a, b = render(rng, TRUTH[:2, :2], 4), render(rng, TRUTH[:2, :2], 4)
    with pytest.raises(AssertionError, match="too few samples to tell a 5% bias"):
        assert_agree(a, b, "weak")
    assert_agree(a, b, "weak", detect=0)


def test_deterministic_answers_agree_to_float_rounding_only():
    values = np.linspace(1.0, 100.0, 50)
    assert_agree(exact(values), exact(values * (1 + 3e-6)), "rounding")
    assert not compare(exact(values), exact(values * (1 + 1e-3))).agree
    # cells where both sides are exactly zero agree; a zero against a value does not
    zeros = np.zeros(5)
    assert compare(exact(zeros), exact(zeros)).agree
    assert not compare(Estimate(zeros, zeros), Estimate(zeros + 1e-3, zeros)).agree


def test_cells_that_vary_together_are_judged_by_their_replicates():
    """Replicates whose every cell moves with one shared draw (one field lighting every pixel): the sum of z
    is judged by its spread over the replicates, so such answers agree as often as the stated rate, and a
    5 % bias still shows."""
    rng = np.random.default_rng(5)

    def replicates(bias=1.0, count=8):
        shared = rng.normal(1.0, 0.05, (count, 1, 1))
        return from_replicates(TRUTH * bias * shared + rng.normal(0, 0.02, (count,) + TRUTH.shape))

    rejected = sum(not compare(replicates(), replicates()).agree for _ in range(200))
    assert rejected <= 6, rejected
    assert not compare(replicates(1.05, 48), replicates(1.0, 48)).agree
    # judged as if its cells were independent, the same answers would seem to disagree most of the time
    naive = [compare(replicates(), replicates()).z for _ in range(20)]
    assert sum(abs(z.sum()) / np.sqrt(z.size) > 2.58 for z in naive) >= 10
