"""The user guide's snippets run as printed, without a warning (correct use never warns), and the batch standard
errors that the many-runs page teaches match the spread that independent photons have."""
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vorn_gpu

DOCS = Path(__file__).resolve().parents[2] / "docs"


def page_scripts(page):
    """The page's python blocks as scripts: a block that starts with an import starts a script, every other
    block continues the script before it (blocks ahead of the first script continue that one)."""
    scripts, waiting = [], []
    for block in re.findall(r"^```python\n(.*?)^```$", (DOCS / page).read_text(), re.S | re.M):
        if block.startswith("import"):
            scripts.append(block + "".join(waiting))
            waiting = []
        elif scripts:
            scripts[-1] += block
        else:
            waiting.append(block)
    assert scripts and not waiting
    return scripts


@pytest.mark.parametrize("page, index", [(page, index) for page in ("many-runs.md", "terrain-and-stands.md")
                                         for index in range(len(page_scripts(page)))])
def test_page_snippets_run_without_a_warning(tmp_path, page, index):
    script = tmp_path / "snippet.py"  # a file, so that a spawn pool's workers can import its functions
    script.write_text(page_scripts(page)[index])
    result = subprocess.run([sys.executable, "-W", "error::UserWarning", str(script)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]


# The complete programs of the other pages, by page and python block (counted from 0); their other blocks are
# fragments of a longer program (a division, a call) that read names the page explains.
PROGRAMS = {"README.md": [0], "microwave.md": [0], "thermal-and-sif.md": [1], "warnings.md": [0], "leaf-model.md": [0]}


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```$", (DOCS / page).read_text(), re.S | re.M)


@pytest.mark.parametrize("page, index", [(page, index) for page, blocks in PROGRAMS.items() for index in blocks])
def test_page_programs_run_without_a_warning(tmp_path, page, index):
    script = tmp_path / "snippet.py"
    script.write_text(python_blocks(page)[index])
    result = subprocess.run([sys.executable, "-W", "error::UserWarning", str(script)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]


def test_every_python_block_of_the_guide_is_run_or_is_a_fragment_that_compiles():
    """A page's block that starts with an import is a program and runs (above); the fragments compile."""
    for path in sorted(DOCS.glob("*.md")):
        run = set(PROGRAMS.get(path.name, [])) if path.name not in ("many-runs.md", "terrain-and-stands.md") else None
        for index, block in enumerate(python_blocks(path.name)):
            compile(block, f"{path.name}, python block {index}", "exec")
            if run is not None and block.startswith(("import numpy", "import vorn_gpu")):
                assert index in run, f"{path.name}, python block {index} is a program: list it in PROGRAMS"


def test_batch_errors_have_the_spread_of_independent_photons():
    """Sun photons at the zenith over a black square covering a quarter of a black tile: each photon's
    tally is 1 with probability 1/4, so a batch of N photons has the binomial spread sqrt(p (1 - p) / N).
    Batches taken from nested runs have it only if they are independent."""
    namespace = {}
    exec(page_scripts("many-runs.md")[0].split("\n# a 1 x 1 m tile")[0], namespace)
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 1.0], np.float32))
    black = scene.add_material(0, 0)
    square = np.array([[0, 1, 2], [0, 2, 3]])
    ground = scene.add_instance(scene.add_mesh([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.zeros((0, 3)),
                                               square, black))
    scene.add_instance(scene.add_mesh([[0.2, 0.2, 0.5], [0.7, 0.2, 0.5], [0.7, 0.7, 0.5], [0.2, 0.7, 0.5]],
                                      np.zeros((0, 3)), square, black))
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    scene.set_repetitive(5, 1.0, 1.0)
    scene.build()
    scene.set_measurement_plane(scene.max_height())

    def run(n):
        result = vorn_gpu.simulate_forward_cpu(scene, layer_heights=[0.0, 1.0], num_photons=n,
                                               terrain_instance_id=ground)
        return {"fapar": result["grid"].sum(axis=(0, 1, 2))}

    count, batches = 4000, 16
    samples = namespace["batch_values"](run, count, batches)["fapar"][:, 0]
    mean, error = namespace["mean_and_error"](samples)
    assert abs(mean - 0.25) < 4 * np.sqrt(0.25 * 0.75 / (count * batches))
    # 15 degrees of freedom: the ratio of the batches' spread to the binomial one lies in [0.6, 1.45]
    # with probability 0.998
    ratio = samples.std(ddof=1) / np.sqrt(0.25 * 0.75 / count)
    assert 0.6 < ratio < 1.45, ratio
    assert error == pytest.approx(samples.std(ddof=1) / np.sqrt(batches))
