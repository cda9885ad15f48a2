"""Joint thermo-physiology and element transport, one body per backend: a Turbid owner's longwave from the
terrain under it (the temperature a terrain element publishes for its sunlit and shaded halves), and the
one-band shortwave rule of the surface an element's ray meets, against closed forms."""
import math
import pathlib
import sys

import numpy as np
import pytest

from vulkan_scenes import NO_NORMALS, Z_LIMIT, quad

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
from test_joint import DEFAULTS, balance_root, joint_request  # noqa: E402
from turbid_fixtures import component, config, cube_mesh, request_of  # noqa: E402

SIGMA = 5.6703744e-8


def add(scene, vertices, triangles, material, at=(0.0, 0.0, 0.0)):
    mesh = scene.add_mesh(np.asarray(vertices, np.float32), NO_NORMALS, np.asarray(triangles, np.int32), material)
    scene.add_instance(mesh, *(float(c) for c in at))


# ------------------------------------------------------------------------------------------------------
# joint thermo-physiology: Turbid owners right above the terrain

SKY_LW = 90.0
OWNERS = 8
# Below the horizon of the untiled scene lies nothing beyond the ground: it reaches 5 km around the cubes, so it
# fills all of a face's view below the horizon but a strip about 1.5 m / 5 km deep (2e-4 of the ground's share).
GROUND_HALF = 5000.0


def cubes_over_ground(scene, build_domains):
    """OWNERS unit cubes of sparse leaves 3 m apart in a row (instances 0.., primitives 12 k to 12 k + 11),
    each with its floor 0.5 m above one wide ground (the last instance, primitives 12 OWNERS and + 1), and
    their Turbid domain (owner k in cube k)."""
    scene.upload_spectral_params(np.array([0.1, 0.2], np.float32))
    leaves, soil = scene.add_material(0, 0), scene.add_material(0, 1)
    vertices, triangles, components = [], [], []
    for k in range(OWNERS):
        v, t = cube_mesh(origin=(3.0 * k, 0.0, 0.5))
        add(scene, v, t, leaves)
        vertices.append(v)
        triangles.append(t + 8 * k)
        components.append(component(k + 1, lo=(3.0 * k, 0, 0.5), hi=(3.0 * k + 1, 1, 1.5), leaf_area_density=1e-3))
    add(scene, *quad(GROUND_HALF), soil)
    scene.set_optical_turbid_media([1e-3], [0], [1], [0.05], [0, -1])
    scene.build()
    offsets = np.arange(OWNERS + 1, dtype=np.uint64)
    request = request_of(np.concatenate(vertices), np.concatenate(triangles).astype(np.uint32), components,
                         component_vertex_offsets=8 * offsets, component_triangle_offsets=12 * offsets)
    return build_domains(scene, [{"request": request, "config": config(sample_budget=32 * OWNERS)}])[0]["domain_id"]


@pytest.mark.parametrize("sunlit, shaded, fraction", [(250.0, 250.0, 0.5), (340.0, 340.0, 0.5), (330.0, 270.0, 0.4)],
                         ids=["ground 250 K", "ground 340 K", "unequal halves"])
def test_turbid_owners_absorb_what_the_terrain_under_them_emits(each_backend, sunlit, shaded, fraction):
    """Almost every ray leaves the sparse cubes: a sample's two faces together see the sky above and the black
    ground below, pi L + what the ground emits, whatever the sample's normal. A terrain element of sunlit
    fraction f emits f eps sigma Ts^4 + (1 - f) eps sigma Th^4, as its two halves do (the linear mean of the
    halves would emit less). Each dynamic owner then reaches its energy-balance root. The owners are
    replicates: their spread gives the standard error of the rays' split between sky and ground."""
    manager = each_backend.new_scene()
    domain_id = cubes_over_ground(manager, each_backend.build_turbid_domains)
    owners = [{"representation": 1, "domain": domain_id, "local": k, "medium": 0, "instance": k,
               "absorbed_shortwave_sunlit": 200.0, "absorbed_shortwave_shaded": 40.0, "sensible_derivative": 30.0}
              for k in range(OWNERS)]
    ground = {"representation": 2, "mode": 0, "dynamic": 0, "emissivity": 1.0, "sunlit_fraction": fraction,
              "initial_temperature": fraction * sunlit + (1 - fraction) * shaded,
              "initial_temperature_sunlit": sunlit, "initial_temperature_shaded": shaded}
    request = joint_request(owners + [ground], sky_lw_radiance=SKY_LW, rays_per_element=32,
                            max_depth=2 * OWNERS + 2,
                            terrain_primitive_indices=np.array([12 * OWNERS, 12 * OWNERS + 1], np.uint32),
                            max_iterations=100, energy_tolerance=0.05)
    result = each_backend.turbid("execute_joint_thermo_physiology", manager, request)
    assert result["converged"]
    emitted = SIGMA * (fraction * sunlit**4 + (1 - fraction) * shaded**4)
    expected = DEFAULTS["emissivity"] * (math.pi * SKY_LW + emitted)
    # Leaves meet about 1e-3 of the rays and emit close to what they replace: no bias at this error.
    absorbed = result["absorbed_longwave"][:OWNERS].astype(np.float64)
    se = absorbed.std(ddof=1) / math.sqrt(OWNERS)
    assert abs(absorbed.mean() - expected) / se < Z_LIMIT, (absorbed, expected)
    e = dict(DEFAULTS, **owners[0])
    for k in range(OWNERS):
        for half, shortwave in (("sunlit", 200.0), ("shaded", 40.0)):
            assert result["temperature_" + half][k] == pytest.approx(balance_root(shortwave + absorbed[k], e), abs=0.05)


# ------------------------------------------------------------------------------------------------------
# one-band shortwave: the surface a ray meets reflects the whole sky and, when its centroid sees it, the sun

REPLICATES = 24
SPACING = 40.0
LEAF = np.array([[-0.05, -0.05, 0.0], [0.05, -0.05, 0.0], [0.0, 0.05, 0.0]], np.float32)  # normal +z
CANOPY_HALF, CANOPY_GAP = 0.3, 0.3


def shaded_leaves(scene):
    """A wide ground (primitives 0 and 1) and REPLICATES horizontal leaves (2 + k) at 1 m, each under a
    horizontal square canopy leaf CANOPY_GAP above it (primitives 2 + REPLICATES + 2k and + 1)."""
    scene.add_material(0, 0)
    add(scene, *quad(2000.0), 0)
    grid = [((k % 6) * SPACING, (k // 6) * SPACING) for k in range(REPLICATES)]
    for x, y in grid:
        add(scene, LEAF, [[0, 1, 2]], 0, at=(x, y, 1.0))
    for x, y in grid:
        add(scene, *quad(CANOPY_HALF), 0, at=(x, y, 1.0 + CANOPY_GAP))
    scene.build()


def view_factor_of_canopy():
    """Mean over the leaf of the view factor from a point of it to the parallel square above (four corner
    rectangles each), on a fixed quadrature of the triangle."""
    def corner(a, b):
        a, b = a / CANOPY_GAP, b / CANOPY_GAP
        return (a / np.sqrt(1 + a * a) * np.arctan(b / np.sqrt(1 + a * a))
                + b / np.sqrt(1 + b * b) * np.arctan(a / np.sqrt(1 + b * b))) / (2 * np.pi)
    u = (np.arange(400) + 0.5) / 400
    u1, u2 = np.meshgrid(u, u)
    inside = u1 + u2 < 1
    p = LEAF[0] + np.outer(u1[inside], LEAF[1] - LEAF[0]) + np.outer(u2[inside], LEAF[2] - LEAF[0])
    x, y, h = p[:, 0], p[:, 1], CANOPY_HALF
    return float(np.mean(corner(h - x, h - y) + corner(h + x, h - y) + corner(h - x, h + y) + corner(h + x, h + y)))


def test_one_band_shortwave_under_a_canopy_leaf(each_backend):
    """The leaves lie in the canopy's shadow. Their top face sees the canopy's underside over the view factor
    F and the sky elsewhere; the canopy counts as seeing the whole sky and, its centroid being sunlit, the
    sun: pi L (1 - F) + F rho_c (pi L + E cos). The bottom face sees the sunlit ground alone:
    rho_g (pi L + E cos). Replicate leaves give the standard errors."""
    e_sun, l_sky, zenith, rho_ground, rho_canopy = 700.0, 30.0, 0.2, 0.3, 0.5
    sun = (0.0, -math.sin(zenith), math.cos(zenith))
    manager = each_backend.new_scene()
    shaded_leaves(manager)
    albedos = np.full(manager.n_primitives(), rho_canopy, np.float32)
    albedos[:2] = rho_ground
    top, bottom = each_backend.element_irradiance(manager, 0, 256, sun_irradiance=e_sun, sky_diffuse_radiance=l_sky,
                                                  sun_dir=sun, sw_albedos=albedos)
    leaves = slice(2, 2 + REPLICATES)
    values = np.column_stack([top[leaves], bottom[leaves]]).astype(np.float64)
    f = view_factor_of_canopy()
    lit = math.pi * l_sky + e_sun * math.cos(zenith)
    expected = [math.pi * l_sky * (1 - f) + f * rho_canopy * lit, rho_ground * lit]
    # the float32 sums' rounding (1e-5) bounds the error where every sample sees the same thing
    se = np.hypot(values.std(axis=0, ddof=1) / math.sqrt(REPLICATES), 1e-5 * np.abs(expected))
    assert np.all(np.abs((values.mean(axis=0) - expected) / se) < Z_LIMIT), (values.mean(axis=0), expected, se)
