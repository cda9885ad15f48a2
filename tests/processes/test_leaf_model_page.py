"""docs/leaf-model.md states the leaf model as a physiologist checks it: its equations, written as the page's own
program writes them, give what solve_physiology gives over temperatures and lights, and every number the page
states is what the module (or those equations) gives; its canopy's, within their Monte Carlo error."""
import importlib.util
import re
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import vorn_gpu

ROOT = Path(__file__).resolve().parents[2]
PAGE = (ROOT / "docs" / "leaf-model.md").read_text()
PROGRAM = re.findall(r"^```python\n(.*?)^```$", PAGE, re.S | re.M)[0]
SIGMA = 5.670374419e-8


@pytest.fixture(scope="module")
def page():
    """The page's functions and its sunlit leaf (the program up to its checks)."""
    namespace = {}
    exec(PROGRAM.split("t = leaf_temperature(sunlit)")[0], namespace)
    return namespace


def solve(apar, temperature, leaf=None):
    """solve_physiology of the page's leaf; with `leaf` (the page's dict) also its energy balance."""
    request = {"apar": np.array([[apar]], np.float32), "temperature": [temperature], "co2": [400.0],
               "relative_humidity": [0.6], "pressure": [101.325], "wind": [2.0], "vcmax25": [100.0],
               "jmax25": [180.0], "rd25": [1.5], "ball_berry_slope": [9.0], "ball_berry_intercept": [0.01],
               "quantum_yield": [0.02], "max_iterations": 500, "tolerance": 1e-5}
    if leaf is not None:
        request.update({"dynamic_energy_balance": True, "absorbed_shortwave": [leaf["shortwave"]],
                        "absorbed_longwave": [leaf["longwave"]], "air_temperature": [leaf["air"]],
                        "vapor_pressure": [leaf["vapour"]], "emissivity": [0.97], "sidedness": [2.0],
                        "leaf_width": [leaf["width"]], "stomata_sides": [2.0], "wind": [leaf["wind"]]})
    payload = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]
    return {key: float(value[0]) for key, value in payload.items()}


def states(text):
    assert text in PAGE, f"docs/leaf-model.md does not state {text!r}"


@pytest.mark.parametrize("temperature", [268.15, 283.15, 298.15, 308.15, 318.15])
@pytest.mark.parametrize("apar", [0.0, 150.0, 800.0, 2000.0])
def test_the_page_equations_give_the_model_an(page, temperature, apar):
    an, _ = page["photosynthesis"](apar, temperature)
    assert solve(apar, temperature)["an"] == pytest.approx(an, rel=2e-4, abs=2e-4)


def test_the_temperature_responses_the_page_states(page):
    for celsius, an in ((25, "22.9"), (30, "18.0"), (35, "10.0")):
        assert f"{solve(1500.0, 273.15 + celsius)['an']:.1f}" == an
    states("An at **22.9 at 25 °C, 18.0 at 30 °C and 10.0 at 35 °C**")
    grid = np.linspace(290.0, 330.0, 40001)
    vcmax, jmax = page["peaked"](1.0, 65330.0, grid), page["peaked"](1.0, 43540.0, grid)
    peaks = (f"{grid[vcmax.argmax()] - 273.15:.1f}", f"{grid[jmax.argmax()] - 273.15:.1f}")
    at_35 = (f"{page['peaked'](1.0, 65330.0, 308.15):.3f}", f"{page['peaked'](1.0, 43540.0, 308.15):.3f}")
    states(f"Vcmax peaks at {peaks[0]} °C and Jmax at {peaks[1]} °C, and at 35 °C they stand at {at_35[0]} and\n"
           f"{at_35[1]} times")


def test_the_boundary_layer_the_page_states(page):
    """The model's heat conductance of one face, from its sensible heat, against the textbook's 0.135 sqrt(u/d)."""
    leaf = page["sunlit"]
    p = solve(leaf["apar"], 298.15, leaf)
    per_face = p["sensible_heat"] / (p["temperature"] - leaf["air"]) / 2 / np.sqrt(leaf["wind"] / leaf["width"])
    assert per_face == pytest.approx(6.156, rel=2e-3)
    molar = 1.225 * 1005.0 / 200.0 / 29.3
    assert per_face / 29.3 == pytest.approx(molar, rel=2e-3)
    states(f"ρ cp / rb = {1.225 * 1005.0 / 200.0:.3f} sqrt(u / w) W m-2 K-1")
    states(f"**{molar:.4f} sqrt(u / w) mol m-2 s-1**")
    states(f"**{molar / 0.135:.2f} times smaller**")
    states(f"({molar / (0.135 / np.sqrt(0.72)):.2f} times with d = 0.72 w")
    states(f"gives 0.425 per absorbed photon, so the model's initial slope of J is {0.3 / 0.425:.2f} times")


def test_the_well_coupled_shaded_leaf_the_page_states(page):
    shaded = dict(page["sunlit"], apar=150.0, shortwave=40.0, longwave=2 * 0.97 * SIGMA * 298.15**4)
    p = solve(shaded["apar"], 298.15, shaded)
    rn, h, le = p["net_radiation"], p["sensible_heat"], p["latent_heat"]
    states(f"transpires **LE = {le / rn:.2f} times its net radiation** (H = {h / rn:.2f} Rn), and is "
           f"{shaded['air'] - p['temperature']:.2f} K cooler than the air")


def test_the_mean_light_bias_the_page_states():
    mean, sunlit, shaded = (solve(apar, 298.15)["an"] for apar in (975.0, 1800.0, 150.0))
    parts = 0.5 * (sunlit + shaded)
    states(f"gives An **{mean:.1f}** at its mean APAR of 975 but **{parts:.1f}** as the mean of")
    states(f"solved at its mean light it is **{100 * (mean / parts - 1):.0f} % too high**")


def test_the_leaf_by_hand_the_page_states(page):
    leaf = page["sunlit"]
    p = solve(leaf["apar"], 298.15, leaf)
    states(f"It prints T {p['temperature']:.3f} K and An {p['an']:.3f} both ways (Rn {p['net_radiation']:.1f}, "
           f"H {p['sensible_heat']:.1f} and LE {p['latent_heat']:.1f} W m-2)")
    assert abs(p["temperature"] - leaf["air"]) < 0.04
    states("stays within 0.04 K of the air")


def leaf_energy_balance_example():
    """examples/leaf_energy_balance.py as a module (it imports its shared row_crop.py)."""
    examples = str(ROOT / "examples")
    sys.path.insert(0, examples)
    try:
        spec = importlib.util.spec_from_file_location("leaf_energy_balance", ROOT / "examples" / "leaf_energy_balance.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(examples)
    return module


REPLICATES = 4


@pytest.fixture(scope="module")
def canopy():
    """(mean-light bias of the canopy's An, its LE / Rn, its H / Rn) of the example's small size, one row per
    replicate: a forward run of j N photons holds the run of (j - 1) N, so j T(j N) - (j - 1) T((j - 1) N) is the
    run of photons (j - 1) N .. j N - 1 alone; replicate 1 is the example's own run. The figures are a canopy's,
    which takes four runs of the whole example (a few seconds)."""
    example = leaf_energy_balance_example()
    size = example.SIZES["small"]
    scene, _, sun = example.build_scene(size["lai"])
    photons = size["photons"]
    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the example's use is correct: it never warns
        runs = [example.light_per_leaf(scene, j * photons, sun) for j in range(1, REPLICATES + 1)]
        for j in range(1, REPLICATES + 1):
            absorbed, direct = (np.maximum(j * now - (j - 1) * before, 0.0) for now, before in
                                zip(runs[j - 1], runs[j - 2])) if j > 1 else runs[0]
            sunlit_fraction, sunlit_direct = example.sunlit_parts(scene, direct, sun)
            static = example.static_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct)
            parts, mean_light = (example.coupled_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct,
                                                                static, size, conditional)
                                 for conditional in (True, False))
            total = lambda payload, key: example.canopy_total(scene, payload[key])  # noqa: E731
            rn = total(parts, "net_radiation")
            rows.append((total(mean_light, "an") / total(parts, "an") - 1.0, total(parts, "latent_heat") / rn,
                         total(parts, "sensible_heat") / rn))
    return np.array(rows)


def stated_within_error(stated, replicates):
    """The page's figure (text) is the replicates' mean within its Monte Carlo error: the two-sided 99 % t
    interval of their standard error, widened by half the figure's last digit."""
    mean, se = replicates.mean(), replicates.std(ddof=1) / np.sqrt(len(replicates))
    half_digit = 0.5 * 10.0 ** -len(stated.partition(".")[2])
    limit = stats.t.isf(0.005, len(replicates) - 1) * se + half_digit
    assert abs(float(stated) - mean) <= limit, f"the page states {stated}, the runs give {mean} +- {se}"


def test_the_canopy_figures_the_page_states(canopy):
    bias = re.search(r"assimilate \*\*([\d.]+) % more\*\* together than with it", PAGE)[1]
    le, h = re.search(r"\*\*LE = ([\d.]+) times their net radiation\*\* together \(H = (-[\d.]+) Rn", PAGE).groups()
    stated_within_error(bias, 100 * canopy[:, 0])
    stated_within_error(le, canopy[:, 1])
    stated_within_error(h, canopy[:, 2])
    # the example prints them: its run is the first replicate
    assert (f"{canopy[0, 0]:+.1%}", f"{canopy[0, 1]:.2f}") == (f"+{bias}%", le)
    states("`examples/leaf_energy_balance.py --size small`, which prints them")
