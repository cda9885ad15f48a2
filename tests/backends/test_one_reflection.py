"""How far the one-band shortwave engine's one reflection strays, as the table of docs/results.md states it: each
row's one-band irradiance, the many-band walk's, and the error between them, within their standard errors
(nested replicates in the sample count). The figures are the engines' on every backend, which draw one stream
and agree (test_elements_agree.py), so the CPU reference holds them."""
import math
import re
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

from agreement import Estimate, assert_agree, from_replicates
from test_faces import docs_vertex_normals
from test_first_bounce import box
from tile_scenes import sun_vector
from workflows import replicates

F32, I32 = np.float32, np.int32
DOCS = Path(__file__).resolve().parents[2] / "docs" / "results.md"
TILE = 2.0
SUN = sun_vector(30.0, 40.0)
E, L = 1.0, 0.1
REPLICATES = 6
ALPHA = 0.01


def docs_rows():
    """The rows of the page's table of the one reflection's errors: label -> (one-band, many-band, error %)."""
    text = DOCS.read_text()
    table = text[text.index("| the one reflection of"):]
    rows = {}
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        label, one_band, walk, error = (cell.strip() for cell in line.strip("|").split("|"))
        rows[label] = (one_band, walk, re.sub(r"[^0-9.+-]", "", error))
    return rows


def half_unit(figure):
    """Half of the last digit of a figure as printed, and its value."""
    decimals = len(figure.split(".")[1]) if "." in figure else 0
    return 0.5 * 10.0**-decimals, float(figure)


def grid(lines, z=0.0):
    """A sheet at height z over the cells between `lines` (the same along x and y), two triangles a cell."""
    gx, gy = np.meshgrid(lines, lines, indexing="xy")
    vertices = np.stack([gx.ravel(), gy.ravel(), np.full(gx.size, z)], axis=1)
    n = len(lines) - 1
    corners = [j * (n + 1) + i for j in range(n) for i in range(n)]
    return vertices, np.array([t for p in corners for t in ((p, p + 1, p + n + 2), (p, p + n + 2, p + n + 1))], I32)


def tile_scene(backend, parts):
    """A 2 x 2 m tile of `parts` (vertices, triangles, reflectance), lit by the sun and the sky; returns the
    scene and the reflectance of every triangle."""
    s = backend.new_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(F32([0.0]))
    material = s.add_material(0, 0)
    normals = docs_vertex_normals()
    reflectance = []
    for vertices, triangles, rho in parts:
        s.add_instance(s.add_mesh(F32(vertices), normals(vertices, triangles), triangles, material), 0.0, 0.0, 0.0)
        reflectance += [rho] * len(triangles)
    s.set_repetitive(60, TILE, TILE)
    s.build()
    return s, F32(reflectance)


# The cells the engines read are fine and the others coarse, so that most of a run's rays leave the faces read.
SOIL = grid(np.r_[0.0, 0.25, np.linspace(0.75, 1.25, 9), 1.75, TILE])
LEAF = grid(np.linspace(0.5, 1.5, 9), z=0.5)  # 1 x 1 m, 0.5 m up over the tile's middle
CENTROIDS = SOIL[0][SOIL[1]].mean(axis=1)
UNDER = np.nonzero(np.all(np.abs(CENTROIDS[:, :2] - 1.0) < 0.25, axis=1))[0]  # in the leaf's shade
BESIDE = np.nonzero(np.any(np.abs(CENTROIDS[:, :2] - 1.0) > 0.75, axis=1))[0]  # 0.25 m or more past its edges
LEAF_ROWS = len(SOIL[1]) + np.arange(len(LEAF[1]))


def leaf_over_soil(backend, leaf, soil):
    return tile_scene(backend, [(*SOIL, soil), (*LEAF, leaf)])


def box_over_soil(backend):
    return tile_scene(backend, [(*SOIL, 0.0), (*box(np.array([0.5, 0.5, 0.5]), np.array([1.5, 1.5, 0.8])), 0.5)])


# label of the docs' row -> (scene, the triangles it reads, their face: 0 top, 1 bottom)
CASES = {
    "the soil in the shade of a 1 x 1 m leaf of reflectance 0.5, 0.5 m over a black soil":
        (lambda backend: leaf_over_soil(backend, 0.5, 0.0), UNDER, 0),
    "the soil under the middle of a closed box 1 x 1 x 0.3 m of reflectance 0.5, 0.5 m over a black soil":
        (box_over_soil, UNDER, 0),
    "the lower face of a black 1 x 1 m leaf 0.5 m over a soil of reflectance 0.2":
        (lambda backend: leaf_over_soil(backend, 0.0, 0.2), LEAF_ROWS, 1),
    "the open soil 0.25 m or more past the edges of the leaf of the first row":
        (lambda backend: leaf_over_soil(backend, 0.5, 0.0), BESIDE, 0),
}


def test_the_docs_table_holds_every_case():
    assert sorted(docs_rows()) == sorted(CASES)


@pytest.mark.parametrize("label", list(CASES), ids=["leaf shade", "box", "black leaf", "open soil"])
def test_the_one_reflection_strays_as_the_docs_say(reference, label):
    """The one-band engine and the many-band walk each give the docs' figure, as printed to its last digit,
    and their ratio the stated error."""
    figures = docs_rows()[label]
    make, rows, face = CASES[label]
    scene, rho = make(reference)
    areas = np.asarray(scene.get_primitive_areas(), np.float64)
    sun = tuple(float(c) for c in SUN)

    def read(top, bottom):
        values = np.asarray((top, bottom)[face], np.float64).reshape(-1)
        return {"value": np.array([(values[rows] * areas[rows]).sum() / areas[rows].sum()])}

    def one_band(n):
        return read(*reference.element_irradiance(scene, 0, n, sun_irradiance=E, sky_diffuse_radiance=L,
                                                     sun_dir=sun, sw_albedos=rho))

    def walk(n):
        payload = reference.element_irradiance_multiband(
            scene, 1, n, [E], [L], sun_dir=sun, max_depth=40, sw_reflectance=rho, sw_back_reflectance=rho,
            sw_transmittance=np.zeros_like(rho))
        return read(payload[0], payload[1])

    got = []
    for run, samples, figure in ((one_band, 16, figures[0]), (walk, 64, figures[1])):
        got.append(from_replicates([r["value"] for r in replicates(run, samples, REPLICATES)]))
        unit, stated = half_unit(figure)
        # the figure stands for every value within half its last digit
        assert_agree(got[-1], Estimate([stated], [0.0]), f"{label}: {figure}", rounding=unit / stated)
    a, b = got
    ratio = a.mean[0] / b.mean[0]
    se = ratio * math.hypot(a.se[0] / a.mean[0], b.se[0] / b.mean[0])
    unit, stated = half_unit(figures[2])
    limit = stats.t.isf(ALPHA / 2, REPLICATES - 1)
    assert abs(100.0 * (ratio - 1.0) - stated) <= 100.0 * limit * se + unit, (label, ratio, se)
