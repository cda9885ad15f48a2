"""A user's installation: plain `pip install <clone>` into a fresh virtual environment (build isolation,
the newest build requirements within the pinned range), then the module imported from elsewhere. The build
leaves CUDA out, as it does for a user without the CUDA toolkit: the CPU and Vulkan backends work and the
OptiX backend refuses clearly (the CUDA build is the one scripts/setup installs into the project's venv).
Slow (one build of the module), so it runs only when selected: `pytest -m install tests/install`; it runs
last, after the nvcc build too, whose host units it compares with the test build's."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.install

SOURCE = Path(__file__).resolve().parents[2]

SMOKE = """
    import pathlib, sys
    import numpy as np
    import vorn_gpu

    module = pathlib.Path(vorn_gpu.__file__)
    assert module.parent == pathlib.Path(sys.prefix) / "lib" / "python3.12" / "site-packages", module
    assert (module.parent / "vorn_gpu.pyi").is_file()
    assert (module.parent / "vorn_gpu-stubs" / "__init__.pyi").is_file()
    assert (module.parent / "vorn_gpu_shaders" / "trace_closest.spv").is_file()
    try:
        vorn_gpu.OptiXContext()
    except RuntimeError as error:
        assert str(error) == "Failed to set CUDA device: this module was built without CUDA", error
    else:
        raise AssertionError("an OptiX context without CUDA")
    scene = vorn_gpu.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.3, 1.0], np.float32))
    plane = vorn_gpu.make_ground_plane(half_w=1.0, half_h=1.0)
    scene.add_instance(scene.add_mesh(plane["vertices"], plane["normals"], plane["indices"], scene.add_material(0, 0)), 1, 1)
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    scene.set_repetitive(3, 2.0, 2.0)
    scene.build()
    brf = vorn_gpu.simulate_brf_cpu(scene, [0.0, 0.0, 1.0], num_photons=16384)["brf"]
    assert abs(np.pi * brf[0, 0] / 4.0 - 0.3) < 1e-4, brf
    print(vorn_gpu.__version__)
"""

TYPED = """
    import vorn_gpu
    count: int = vorn_gpu.EmbreeSceneManager().n_primitives()
"""


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def test_plain_pip_install_into_a_fresh_venv(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)], env=env)
    python = venv / "bin" / "python"
    # A build directory of its own, configured afresh every time as a user's is, but at a fixed place, so
    # that ccache sees the same paths on every run and serves the compilations of the previous one. With
    # warnings as errors, as in the test build, the units that do not read VORN_HAS_CUDA compile as there,
    # so on a fresh clone too ccache serves them from it.
    build_dir = SOURCE / "build" / "install-check"
    shutil.rmtree(build_dir, ignore_errors=True)
    # paths relative to the clone in what ccache keys on, as scripts/setup's builds have them
    env["CCACHE_BASEDIR"] = str(SOURCE)
    run([str(python), "-m", "pip", "install", "--disable-pip-version-check", "-q",
         "--config-settings=cmake.define.VORN_ENABLE_CUDA=OFF",
         "--config-settings=cmake.define.VORN_WARNINGS_AS_ERRORS=ON", f"--config-settings=build-dir={build_dir}",
         str(SOURCE)], env=env, cwd=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "smoke.py").write_text(textwrap.dedent(SMOKE))
    assert run([str(python), "smoke.py"], env=env, cwd=elsewhere).stdout.strip() == "3.0.0rc1"
    # the stub-only package is what mypy finds in site-packages
    pytest.importorskip("mypy")
    (elsewhere / "typed.py").write_text(textwrap.dedent(TYPED))
    run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", str(python),
         "typed.py"], env=env, cwd=elsewhere)


def host_compilations(build_dir):
    """Each C++ object of the ninja tree `build_dir` mapped to what ccache hashes of its command besides the
    preprocessed unit: the compiler and every argument but the preprocessor's and the output's."""
    compdb = json.loads(run(["ninja", "-C", str(build_dir), "-t", "compdb"]).stdout)
    commands = {}
    for entry in compdb:
        if not entry["output"].endswith(".cpp.o"):
            continue
        args = shlex.split(entry["command"])
        dropped = {i + 1 for i, a in enumerate(args) if a in ("-MT", "-MF", "-o", "-isystem", "-c")}
        commands[entry["output"]] = [a for i, a in enumerate(args) if i not in dropped and a != "-isystem"
                                     and not a.startswith(("-D", "-I", "-MD"))]
    return commands


@pytest.mark.skipif(shutil.which("ninja") is None, reason="needs ninja")
@pytest.mark.parametrize("product", ["cuda", "install-check"])
def test_a_product_build_compiles_each_host_unit_as_the_test_build_does(product):
    """On a fresh clone ccache serves the nvcc build and the user's build from the test build, but only
    for units compiled by the same compiler (by name: c++ and g++ miss) with the same options."""
    test_build, product_build = SOURCE / "build" / "wheel", SOURCE / "build" / product
    if not (product_build / "build.ninja").is_file() or not (test_build / "build.ninja").is_file():
        pytest.skip(f"no build/{product} beside build/wheel")
    tested, built = host_compilations(test_build), host_compilations(product_build)
    shared = sorted(tested.keys() & built.keys())
    assert len(shared) > 100, shared
    assert [unit for unit in shared if tested[unit] != built[unit]] == []
