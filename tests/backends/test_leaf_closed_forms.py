"""The Turbid leaf reverse ray tracer against closed forms on every backend: a sample in open sky, the sun and the
sky through spherical leaves (Beer's law and its exponential integral), thermal leaves and a directional sky."""
import math

import numpy as np
import pytest
from scipy.special import expn

from backend_scenes import LEAF_BOX_HALF, NO_NORMALS, leaf_box, leaf_light, leaf_samples
from vulkan_scenes import cube

F32 = np.float32
I32 = np.int32


def medium_slab(backend, lad=1.0, half_width=50.0, height=2.0):
    """A slab of spherical leaves (G = 1/2) filling the box [-w, w]^2 x [0, height], instance 0 and medium 0, in
    no other scene."""
    scene = backend.new_scene()
    scene.upload_spectral_params(F32([0.1]))
    scene.add_material(0, 0)
    corners, triangles = cube(1.0)
    corners = ((corners + F32([1, 1, 1])) / 2 * F32([2 * half_width, 2 * half_width, height])
               - F32([half_width, half_width, 0])).astype(F32)
    scene.add_instance(scene.add_mesh(corners, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([lad], [0], [1], [0.1], [0])
    scene.build()
    return scene


def in_the_slab(n, z):
    """n samples in a row at height z in the slab's medium (instance 0), facing up."""
    return dict(leaf_samples([[0.3 * k, 0.0, z] for k in range(n)], [[0, 0, 1]] * n), instance_ids=np.zeros(n, I32))


def run(backend, scene, samples, n_bands=1, sun=None, sky=None, thermal=None, **kw):
    """Black leaves, no sun and no sky unless given."""
    zeros = np.zeros(n_bands, F32)
    args = dict(samples, n_bands=n_bands, sun_irradiance=F32(sun if sun is not None else zeros),
                sky_diffuse_radiance=F32(sky if sky is not None else zeros), medium_reflectance=zeros,
                medium_back_reflectance=zeros, medium_transmittance=zeros, thermal_mode=thermal is not None,
                instance_lw_radiance=F32(thermal[0] if thermal else []),
                instance_emissivity=F32(thermal[1] if thermal else []))
    args.update(kw)
    return backend.leaf_rrt(scene, **args)


@pytest.mark.parametrize("normal, sun", [((0, 0, 1), (0, 0, 1)), ((0, 0.6, 0.8), (0.3, 0, 0.9)),
                                         ((0, 0, -1), (0, 0.5, 0.5))])
def test_a_sample_in_open_sky(each_backend, normal, sun):
    """A sample above the ground and outside every medium: the face towards the sun receives E cos directly
    and the sun is seen for sure; the upper hemisphere of sky brings pi L to an upward face."""
    scene = leaf_box(each_backend.new_scene(), ground_albedo=(0.0, 0.0), with_box=False)
    n = np.asarray(normal, np.float64) / np.linalg.norm(normal)
    s = np.asarray(sun, np.float64) / np.linalg.norm(sun)
    cosine = float(n @ s)
    result = each_backend.leaf_rrt(scene, envelope=True, **leaf_samples([[0, 0, 3]], [normal], inside=False),
                                   **leaf_light(sun=(800.0, 400.0)), sun_dir_x=sun[0], sun_dir_y=sun[1],
                                   sun_dir_z=sun[2])
    assert result["_execution"] == {"backend": each_backend.name, "workflow": "radiation_field_process",
                                    "executor": f"{each_backend.executor}.turbid_leaf_rrt", "native": True}
    payload = result["payload"]
    top, bottom, direct_top, direct_bottom, sunlit = payload
    assert [np.shape(a) for a in payload] == [(2, 1)] * 4 + [(1,)]
    direct = np.outer([800.0, 400.0], [max(cosine, 0.0), max(-cosine, 0.0)])
    np.testing.assert_allclose(np.column_stack([direct_top[:, 0], direct_bottom[:, 0]]), direct, rtol=1e-5)
    assert sunlit[0] == 1.0
    if normal == (0, 0, 1):  # the upper face sees the whole sky, the lower one the black ground
        np.testing.assert_allclose(top[:, 0], direct[:, 0] + np.array([20.0, 40.0]) * math.pi, rtol=1e-5)
        np.testing.assert_allclose(bottom[:, 0], 0.0, atol=1e-6)


# A leaf sample `depth` below the top of a wide box of spherical leaves (G = 1/2) sees the sun with the
# probability exp(-G LAD depth / cos(zenith)), counted from the sample; with black leaves, a black ground and
# no sky the face towards the sun receives that much of E cos(zenith), its direct irradiance (given that the sun
# is seen) all of it, the other face nothing. Normals are normalised: a downward leaf takes the sun on its
# bottom face. The box's medium reaches the samples as their own or as their active list names it.
@pytest.mark.parametrize("lad, depth, zenith, normal, listed", [
    (1.0, 1.0, 0.0, (0, 0, 1), False),
    (1.0, 1.0, 60.0, (0, 0, 1), True),
    (1.0, 1.0, 60.0, (0, 0, -2), False),
    (2.0, 0.3, 0.0, (0, 0, 1), False),
    (2.0, 0.4, 28.6, (0, 0, 1), False),
    (2.0, 0.8, 17.2, (0, 0, 1), True),
])
def test_sunlit_probability_of_a_leaf_inside_a_box_follows_beer(each_backend, lad, depth, zenith, normal, listed):
    scene = leaf_box(each_backend.new_scene(), lad=lad, ground_albedo=(0.0,), half_width=50.0)
    top = 0.05 + 2 * LEAF_BOX_HALF
    points = [[0.3 * k, 0.0, top - depth] for k in range(3)]
    mu = math.cos(math.radians(zenith))
    sun = (math.sin(math.radians(zenith)), 0.0, mu)
    light = leaf_light(n_bands=1, sun=(1000.0,), sky=(0.0,), optics=((0.0,), (0.0,), (0.0,)))
    top_face, bottom_face, direct_top, direct_bottom, sunlit = each_backend.leaf_rrt(
        scene, **leaf_samples(points, [normal] * 3, explicit_lists=listed), **light,
        rays_per_sample=8, sun_dir_x=sun[0], sun_dir_y=sun[1], sun_dir_z=sun[2])
    transmittance = math.exp(-0.5 * lad * depth / mu)
    np.testing.assert_allclose(sunlit, transmittance, rtol=1e-5)
    faces = [(top_face, direct_top), (bottom_face, direct_bottom)]
    (lit, lit_direct), (dark, dark_direct) = faces if normal[2] > 0 else faces[::-1]
    np.testing.assert_allclose(lit[0], 1000.0 * mu * transmittance, rtol=1e-5)
    np.testing.assert_allclose(lit_direct[0], 1000.0 * mu, rtol=1e-5)
    assert not dark.any() and not dark_direct.any()


def test_the_diffuse_sky_through_the_slab_follows_the_exponential_integral(each_backend):
    """Samples 0.5 m up a 2 m slab of LAD 1: the upper face sees the sky through the optical depth 0.75 of the slab
    above it, of diffuse transmittance 2 E3(0.75); the lower face looks below the horizon of the untiled scene,
    where nothing emits."""
    n, rays, sky = 16, int(2000 * each_backend.sample_share), 10.0
    top, bottom = run(each_backend, medium_slab(each_backend, half_width=200.0), in_the_slab(n, 0.5), sky=[sky],
                      rays_per_sample=rays, max_depth=4)[:2]
    p = 2 * expn(3, 0.5 * 1.5)
    standard_error = math.pi * sky * math.sqrt(p * (1 - p) / (n * rays))
    assert abs(top[0].mean() - math.pi * sky * p) < 4 * standard_error + 1e-3 * math.pi * sky
    np.testing.assert_array_equal(bottom[0], 0.0)


def test_thermal_leaves_emit_their_instance_radiance(each_backend):
    scene = medium_slab(each_backend, lad=1e4)  # every ray collides within a millimetre
    black = run(each_backend, scene, in_the_slab(4, 1.0), thermal=([50.0], [1.0]), rays_per_sample=16)
    np.testing.assert_allclose(black[0], np.full((1, 4), 50.0 * math.pi), rtol=1e-5)
    np.testing.assert_allclose(black[1], np.full((1, 4), 50.0 * math.pi), rtol=1e-5)
    # default emissivity 0.98: each collision emits and 2 % carry on to the next, L / 0.98 on average; OptiX
    # asks for both instance arrays whole, so it is given that emissivity
    emissivity = []
    if each_backend.name == "optix":
        with pytest.raises(RuntimeError, match="^thermal instance arrays must match num_instances$"):
            run(each_backend, scene, in_the_slab(8, 1.0), thermal=([50.0], []), rays_per_sample=256)
        emissivity = [0.98]
    grey = run(each_backend, scene, in_the_slab(8, 1.0), thermal=([50.0], emissivity), rays_per_sample=256)
    m = 8 * 256
    mean_collisions_sd = math.sqrt(0.02) / 0.98
    assert abs(grey[0].mean() - 50 * math.pi / 0.98) < 4 * 50 * math.pi * mean_collisions_sd / math.sqrt(m)


def test_a_directional_sky_table_is_read_per_band(each_backend):
    table = np.stack([np.full((16, 32), 4.0), np.full((16, 32), 8.0)]).astype(F32)
    top, bottom = run(each_backend, medium_slab(each_backend, lad=0.0), in_the_slab(2, 1.0), n_bands=2,
                      sky_directional_table=table, rays_per_sample=16)[:2]
    # empty medium: every upward ray sees the table's value, every downward one nothing
    np.testing.assert_allclose(top, [[4 * math.pi] * 2, [8 * math.pi] * 2], rtol=1e-5)
    assert not bottom.any()
