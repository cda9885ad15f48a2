"""Forward photons of a scene without periodic tiling (a lone plant) on every backend: they enter the scene's
bounding box through its top and its lit sides, where they were drawn, and their power adds up to the light
that enters the box, whatever the camera's footprint (which only lays out the grid). A black box that is
the whole scene absorbs all of that light, a Lambertian plane keeps 1 - rho of what falls on it, and the
photon BRF of a lone turbid crown is its backward BRF."""
import math
import re
import warnings

import numpy as np
import pytest

import backend_scenes as scenes
from agreement import assert_agree
from photon_scenes import box
from warning_checks import warning_ids
from workflows import REFERENCE, brf_estimate

F32 = np.float32
CUBE = ((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
NADIR_20_M = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 20], [0, 0, 0, 1]], F32).ravel()


def entering(lo, hi, sun=None, sky_radiance=None):
    """The light that enters the box [lo, hi]: E (|d_z| X Y + |d_x| Y H + |d_y| X H) of a unit sun along -d,
    and pi L (X Y + Y H + X H) of a uniform sky of radiance L, which lights the scene from above the horizon
    only: the top from its whole hemisphere, each side from the upper half of its view."""
    x, y, h = (b - a for a, b in zip(lo, hi))
    if sun is not None:
        d = np.abs(np.asarray(sun, np.float64))
        return d[2] * x * y + d[0] * y * h + d[1] * x * h
    return math.pi * sky_radiance * (x * y + y * h + x * h)


def lone_scene(manager, mesh, table, material, sun, footprint, sun_offset=1, sky_offset=None, media=None):
    """One instance of `mesh` under the sun (table[sun_offset]) and, with a `sky_offset`, a uniform sky, with
    the optical turbid `media` (the arguments of set_optical_turbid_media) when given, seen by a nadir
    orthographic camera of footprint [0, footprint]^2, the extent of the forward grid."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32(table))
    m = manager.add_material(*material)
    manager.add_instance(manager.add_mesh(*mesh, m), 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32(sun), sun_offset)
    if sky_offset is not None:
        manager.set_sky(sky_offset)
    if media is not None:
        manager.set_optical_turbid_media(*media)
    manager.build()
    manager.set_sensor(0, 8, 8, footprint, footprint, NADIR_20_M)
    return manager


def binomial_bound(ratio, photons):
    """4 standard errors of a share lost by photons of equal power (at least one photon's worth), and the
    float32 tallies' rounding."""
    return 4.0 * math.sqrt(max(abs(1.0 - ratio), 1.0 / photons) / photons) + 1e-5


# (sun zenith, azimuth deg) or None for the sky alone, and the camera's footprint in m (the cube's is 1)
BLACK_BOX_CASES = [((45.0, 0.0), 1.0), ((60.0, 30.0), 2.5), ((70.0, 45.0), 1.0), ((20.0, 225.0), 2.5), (None, 1.0),
                   (None, 2.5)]


@pytest.mark.parametrize("light, footprint", BLACK_BOX_CASES)
def test_black_box_absorbs_the_light_that_enters_it(each_backend, light, footprint):
    """A black unit cube that is the whole scene: every photon enters it where it was drawn and ends there,
    so it absorbs all the light through its top and lit sides, whatever the camera; `incident`, where a
    backend returns it, is that light."""
    photons = 20_000
    sky = light is None
    sun = (0.0, 0.0, 1.0) if sky else scenes.sun_at(*light)
    radiance = 1.0 / math.pi
    scene = lone_scene(each_backend.new_scene(), box(*CUBE), [0.0, 1.0, radiance], (0, 0), sun, footprint,
                       sky_offset=2 if sky else None)
    r = each_backend.forward_field(scene, 1, 1, F32([-1.0, 2.0]), photons, 1, prob_sun=0.0 if sky else 1.0)
    light_in = entering(*CUBE, sky_radiance=radiance) if sky else entering(*CUBE, sun=sun)
    ratio = float(np.asarray(r["grid"], np.float64).sum()) / light_in
    assert abs(1.0 - ratio) <= binomial_bound(ratio, photons), f"absorbed / entering {ratio:.6f}"
    if "incident" in r:
        np.testing.assert_allclose(r["incident"][0], light_in, rtol=1e-5)
    if each_backend.name == REFERENCE:
        assert "incident" not in r  # kept with optical turbid media only


@pytest.mark.parametrize("footprint", [4.0, 8.0, 16.0])
def test_lambertian_plane_absorbs_the_same_under_any_camera(each_backend, footprint):
    """A 4 m Lambertian plane under a sun 60 degrees from the zenith: every photon meets it once and it keeps
    (1 - rho) E cos(zenith) of each m2, however large the camera's footprint; the grid lies on that footprint,
    so a footprint twice the plane or more puts all of it in the first of 2 x 2 columns."""
    rho, side = 0.3, 4.0
    sun = scenes.sun_at(60.0, 30.0)
    scene = lone_scene(each_backend.new_scene(), scenes.quad(0.0, 0.0, side, side), [rho, 1.0], (0, 0), sun,
                       footprint)
    r = each_backend.forward_field(scene, 2, 2, F32([-1.0, 1.0]), 20_000, 1)
    grid = np.asarray(r["grid"], np.float64)
    np.testing.assert_allclose(grid.sum(), (1 - rho) * sun[2] * side * side, rtol=1e-5)
    if footprint >= 2 * side:
        assert grid[0, 0, 0, 0] == grid.sum()


# the plane's lower corner, and what the run says of the footprint [0, 4]^2: the warning's id and message
# (None: nothing)
PLANE_PLACES = [
    pytest.param(1000.0, "footprint-missed", r"footprint \[0, 4\] x \[0, 4\] from the origin, which no geometry reaches.*subtract a local "
                 "origin", id="map coordinates"),
    pytest.param(-2.0, "footprint-partly-missed", r"footprint \[0, 4\] x \[0, 4\] from the origin wherever the camera stands; 75 % of the "
                 r"scene's box \(x -2 to 2, y -2 to 2\) lies outside it.*subtract a local origin.*or give set_sensor "
                 "an ortho_w and ortho_h that hold it", id="centred on the origin"),
    pytest.param(0.0, None, None, id="on the footprint"),
]


@pytest.mark.parametrize("corner, warning_id, message", PLANE_PLACES)
def test_a_plane_keeps_its_absorption_wherever_it_lies_and_is_told_what_the_footprint_leaves_out(each_backend,
                                                                                                 corner, warning_id,
                                                                                                 message):
    """The grid, BRF and albedo lie on the footprint from the origin, wherever the camera stands: a plane
    built 1 km away, or around the origin under a camera centred on it, absorbs what it does on the
    footprint, and the run says how much of it the grid, BRF and albedo leave out and how to mend it."""
    rho, side = 0.3, 4.0
    sun = scenes.sun_at(60.0, 30.0)
    manager = each_backend.new_scene()
    scene = lone_scene(manager, scenes.quad(corner, corner, corner + side, corner + side), [rho, 1.0], (0, 0), sun,
                       side)
    centred = np.array(NADIR_20_M).reshape(4, 4)
    centred[:2, 3] = corner + side / 2
    scene.set_sensor(0, 8, 8, side, side, centred.ravel())
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r = each_backend.forward_field(scene, 1, 1, F32([-1.0, 1.0]), 20_000, 1)
    texts = [str(w.message) for w in seen]
    if message is None:
        assert texts == []
    else:
        assert [warning_ids(seen)[k] for k, text in enumerate(texts) if re.search(message, text)][:1] == [warning_id], \
            texts
    # the grid clamps to its edge columns, so it still holds what the plane absorbed
    np.testing.assert_allclose(np.asarray(r["grid"], np.float64).sum(), (1 - rho) * sun[2] * side * side,
                               rtol=1e-5)


def test_photon_brf_and_albedo_of_a_plane_wider_than_the_footprint_are_the_footprints(each_backend):
    """The photons light the whole 4 m plane, but the BRF and albedo are those of the 2 m footprint the grid
    and a backward view lie on: of each view, the light whose line crosses the measurement plane (the plane's
    own, z = 0) inside the footprint, rho E cos(sun) / pi x footprint x cos(view); of the albedo, the light
    reflected there. A quarter of the photons land there, each adding the same: a binomial count."""
    if not hasattr(each_backend, "photon_brf"):
        pytest.skip(f"{each_backend.label} tallies no BRF of forward photons")
    rho, side, footprint, photons = 0.3, 4.0, 2.0, 20_000
    sun = scenes.sun_at(30.0, 60.0)
    scene = lone_scene(each_backend.new_scene(), scenes.quad(0.0, 0.0, side, side), [rho, 1.0], (0, 0), sun,
                       footprint)
    views = np.concatenate([scenes.sun_at(0.0), scenes.sun_at(50.0, 200.0)]).astype(F32)
    with pytest.warns(UserWarning, match=r"75 % of the scene's box \(x 0 to 4, y 0 to 4\) lies outside it"):
        r = each_backend.photon_brf(scene, views, photons, max_depth=4)
    share = (footprint / side) ** 2
    error = math.sqrt((1 - share) / (share * photons))
    reflected = rho * sun[2] * footprint * footprint
    cos_view = views.reshape(-1, 3)[:, 2]
    np.testing.assert_allclose(r["brf"][:, 0], reflected / math.pi * cos_view, rtol=4 * error)
    np.testing.assert_allclose(r["albedo"][0], reflected, rtol=4 * error)


# A crown of bi-Lambertian leaves (spherical leaf angles, leaf area density 2) filling a 2 x 1 x 1 m box that
# stands alone, under the sun alone, seen from four upward views; the backward views' footprint on the plane
# of the crown's base holds its shadow along each of them.
LEAF = (0.45, 0.45)  # reflectance, transmittance
CROWN = ((2.0, 2.5, 0.5), (4.0, 3.5, 1.5))
CROWN_SUN = (40.0, 30.0)
VIEWS = np.concatenate([scenes.sun_at(0.0), scenes.sun_at(45.0, 180.0), scenes.sun_at(45.0, 0.0),
                        scenes.sun_at(60.0, 90.0)]).astype(F32)
FOOTPRINT = (6.0, 6.0)
PLANE = CROWN[0][2]


def lone_crown(backend, sky=False):
    """Table: leaf front, back, transmittance | sun | sky (a uniform one, with `sky`)."""
    rho, tau = LEAF
    media = (F32([2.0]), np.int32([0]), np.int32([1]), F32([0.0]), np.int32([0]))
    manager = lone_scene(backend.new_scene(), box(*CROWN), [rho, rho, tau, 1.0, 0.3],
                         (13, 0, [rho / (rho + tau), tau / (rho + tau)]), scenes.sun_at(*CROWN_SUN), FOOTPRINT[0],
                         sun_offset=3, sky_offset=4 if sky else None, media=media)
    manager.set_measurement_plane(PLANE)
    return manager


@pytest.mark.parametrize("sky", [False, True], ids=["sun", "sun and sky"])
def test_lone_turbid_crown_photon_brf_is_its_backward_brf(each_backend, reference, sky):
    """Every order of scattering: the BRF the forward photons tally (where a backend tallies one) against the
    CPU's backward render of the same views; and the photons bring in the light through the crown box's top
    and lit sides. Under a sky too, which both paths take from above the horizon only: a backward ray that
    misses the crown and leaves downwards sees no sky, as no photon comes from there."""
    r = each_backend.forward_field(lone_crown(each_backend), 1, 1, F32([0.0, 2.0]), 2000, 1)
    np.testing.assert_allclose(r["incident"][0], entering(*CROWN, sun=scenes.sun_at(*CROWN_SUN)), rtol=1e-5)
    if not hasattr(each_backend, "photon_brf"):
        pytest.skip(f"{each_backend.label} tallies no BRF of forward photons")
    # the sky's photons spread the crown's light over more paths: twice the photons keep a 5 % bias in sight
    photons = int(4 * 8 * 6000 * each_backend.sample_share * (2 if sky else 1))
    forward = brf_estimate(each_backend, lone_crown(each_backend, sky), VIEWS, photons, 12, FOOTPRINT, PLANE, 5.0,
                           1, photons=True)
    backward = brf_estimate(reference, lone_crown(reference, sky), VIEWS, 4 * 1024 * 512, 12, FOOTPRINT, PLANE, 5.0,
                            1)
    assert (forward.mean > 0).all()
    assert_agree(forward, backward, f"{each_backend.label} photon BRF of a lone crown")
