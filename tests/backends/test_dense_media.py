"""Dense optical turbid media on every backend: every metre of a path inside a medium counts, also the short
stretch a path skips past a boundary or off a leaf, so a dense slab follows Beer's law."""
import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from tile_scenes import BASE, F32, TILE, black_slab, leaf_samples, sun_vector  # noqa: E402


@pytest.mark.parametrize("zenith", [0.0, 50.0])
def test_sunlight_reaching_the_ground_below_a_dense_slab_follows_beer(each_backend, zenith):
    """LAI 4 squeezed into 2 cm (extinction 100 per metre): the ground absorbs exp(-LAI / (2 cos zenith)) of
    the sunlight on the tile, the photons that met no leaf."""
    lai, height, photons = 4.0, 0.02, 1_000_000
    manager = black_slab(each_backend.new_scene(), lai, height, zenith)
    layers = np.array([-0.5, BASE + height + 0.5], F32)
    result = each_backend.forward_field(manager, 1, 1, layers, photons, 1, terrain_instance_id=0, max_depth=4)
    incident = TILE * TILE * math.cos(math.radians(zenith))
    fraction = float(np.asarray(result["terrain"], np.float64).sum()) / incident
    p = math.exp(-0.5 * lai / math.cos(math.radians(zenith)))
    standard_error = math.sqrt(p * (1.0 - p) / photons)
    assert abs(fraction - p) < 4.0 * standard_error, f"ground {fraction:.5f}, Beer {p:.5f}"


@pytest.mark.parametrize("zenith", [0.0, 60.0])
def test_sunlit_probability_of_a_leaf_inside_a_dense_slab_follows_beer(each_backend, zenith):
    """A leaf sample 1 cm below the top of the slab sees the sun with probability exp(-G u d / cos zenith),
    counted from the sample itself; at 60 degrees the sun path leaves the tile through its walls and
    re-enters the periodic slab."""
    lai, height, depth = 4.0, 0.02, 0.01
    manager = black_slab(each_backend.new_scene(), lai, height, zenith)
    sun = sun_vector(zenith)
    points = [[0.3, 0.4, BASE + height - depth], [0.995, 0.1, BASE + height - depth]]
    args = dict(leaf_samples(points), n_bands=1, sun_irradiance=np.array([1000.0], F32),
                sky_diffuse_radiance=np.array([0.0], F32), medium_reflectance=np.zeros(1, F32),
                medium_back_reflectance=np.zeros(1, F32), medium_transmittance=np.zeros(1, F32),
                instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), rays_per_sample=1,
                max_depth=1, sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
    sunlit = np.asarray(each_backend.leaf_rrt(manager, **args)[4])
    expected = math.exp(-0.5 * lai / height * depth / math.cos(math.radians(zenith)))
    # a path through a tile wall re-enters 2^-20 of the tile inside the opposite wall, where the surfaces on
    # the wall are met: at most that much of the path, along x, is not attenuated
    skipped = 2.0**-20 * TILE / max(math.sin(math.radians(zenith)), 1e-9) if zenith else 0.0
    np.testing.assert_allclose(sunlit, expected, rtol=1e-4 + 0.5 * lai / height * skipped)
