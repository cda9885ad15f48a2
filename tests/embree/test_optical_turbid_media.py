import math

import numpy as np
import pytest

import vorn_gpu

if not hasattr(vorn_gpu, "EmbreeSceneManager"):
    pytest.skip("EmbreeSceneManager is not registered in this build", allow_module_level=True)

NO_DISTANCE = 3.4028234663852886e38
MEDIUM_KEYS = ["leaf_area_density", "leaf_characteristic_length", "leaf_angle_type", "orientation", "material_id",
               "projection_g"]
SAMPLE_KEYS = ["distance", "sigma_total", "selected_slot", "medium_id"]


def make_scene(n_materials):
    scene = vorn_gpu.EmbreeSceneManager()
    for _ in range(n_materials):
        scene.add_material(0, 0)
    return scene


def set_media(scene, lad, types, orientations, lengths, ids):
    scene.set_optical_turbid_media(leaf_area_density=lad, leaf_angle_types=types, orientations=orientations,
                                   leaf_characteristic_lengths=lengths, material_medium_ids=ids)


def snapshot(scene):
    n = scene.num_optical_turbid_media()
    return n, scene.material_medium_ids(), [scene.optical_turbid_medium(i) for i in range(n)]


@pytest.fixture
def media_scene():
    """Three materials over media with extinction 1 (spherical, G = 0.5) and 3, and a planophile one."""
    scene = make_scene(3)
    set_media(scene, [2.0, 6.0, 1.0], [0, 0, 1], [1, -1, 1], [0.05, 0.0, 0.2], [0, -1, 2])
    return scene


def test_fresh_scene_and_empty_table():
    scene = vorn_gpu.EmbreeSceneManager()
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == []
    set_media(scene, [], [], [], [], [])
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == []
    with pytest.raises(IndexError):
        scene.optical_turbid_medium(0)


def test_medium_read_back(media_scene):
    assert media_scene.num_optical_turbid_media() == 3
    assert media_scene.material_medium_ids() == [0, -1, 2]
    medium = media_scene.optical_turbid_medium(medium_id=0)
    assert list(medium) == MEDIUM_KEYS
    assert medium["leaf_area_density"] == 2.0 and medium["leaf_characteristic_length"] == np.float32(0.05)
    assert (medium["leaf_angle_type"], medium["orientation"], medium["material_id"]) == (0, 1, 0)
    assert type(medium["leaf_area_density"]) is float and type(medium["material_id"]) is int
    assert len(medium["projection_g"]) == 91 and np.allclose(medium["projection_g"], 0.5, atol=1e-6)
    assert media_scene.optical_turbid_medium(1)["material_id"] == -1
    planophile = media_scene.optical_turbid_medium(2)["projection_g"]
    assert planophile[0] == pytest.approx(8 / (3 * math.pi), abs=1e-6)
    assert planophile[90] == pytest.approx(8 / (3 * math.pi**2), abs=1e-6)
    ids = media_scene.material_medium_ids()
    ids[0] = 2
    assert media_scene.material_medium_ids() == [0, -1, 2]


@pytest.mark.parametrize("medium_id", [-1, 3])
def test_medium_id_out_of_range(media_scene, medium_id):
    with pytest.raises(IndexError):
        media_scene.optical_turbid_medium(medium_id)
    with pytest.raises(IndexError):
        media_scene.conditional_hotspot_transmittance(medium_id, 0.0, 1.0, 1.0, [0, 0, 1], [0, 0, 1])


def test_last_material_wins_and_arrays_are_cast_and_flattened():
    scene = make_scene(2)
    lad = np.arange(6, dtype=np.float64).reshape(2, 3)
    types = np.array([0, 1, 2, 3, 4, 5], dtype=np.int64)
    set_media(scene, lad, types, [1] * 6, np.zeros((3, 2)), [4, 4])
    assert scene.num_optical_turbid_media() == 6
    assert [scene.optical_turbid_medium(i)["leaf_angle_type"] for i in range(6)] == list(range(6))
    assert scene.optical_turbid_medium(5)["leaf_area_density"] == 5.0
    assert scene.optical_turbid_medium(4)["material_id"] == 1


GOOD = dict(lad=[1.0, 2.0], types=[0, 1], orientations=[1, -1], lengths=[0.1, 0.2], ids=[1, 0])
EQUAL = "Optical turbid-medium parameter arrays must have equal length."
COUNT = "material_medium_ids length must equal the material count."
LAD = "Optical turbid-medium leaf area density must be finite and >= 0."
LENGTH = "Optical turbid-medium leaf characteristic length must be finite and >= 0."
TYPE = "Optical turbid-medium leaf angle type must be in [0, 5]."
ORIENT = "Optical turbid-medium orientation must be -1 or 1."
INDEX = "material_medium_ids contains an invalid medium index."


@pytest.mark.parametrize("change, message", [
    (dict(types=[0]), EQUAL),
    (dict(orientations=[1, 1, 1], lad=[-1.0, 1.0]), EQUAL),  # lengths before values
    (dict(lengths=[0.1]), EQUAL),
    (dict(ids=[0], lad=[math.nan, 1.0]), COUNT),
    (dict(ids=[0, 0, 0]), COUNT),
    (dict(lad=[1.0, -0.5]), LAD),
    (dict(lad=[math.inf, 1.0]), LAD),
    (dict(lad=[math.nan, 1.0], types=[9, 0]), LAD),  # density first within one medium
    (dict(lengths=[0.1, math.nan]), LENGTH),
    (dict(lengths=[-1e-3, 0.1], types=[6, 0]), LENGTH),
    (dict(types=[0, 6]), TYPE),
    (dict(types=[-1, 0], orientations=[0, 1]), TYPE),
    (dict(orientations=[0, 1], lad=[1.0, -1.0]), ORIENT),  # media in index order
    (dict(orientations=[1, 2]), ORIENT),
    (dict(ids=[2, 0]), INDEX),
    (dict(ids=[-2, 0]), INDEX),
])
def test_rejected_table_keeps_the_previous_one(change, message):
    scene = make_scene(2)
    set_media(scene, [0.5], [5], [-1], [0.0], [-1, 0])
    before = snapshot(scene)
    args = {**GOOD, **change}
    with pytest.raises(ValueError) as error:
        set_media(scene, args["lad"], args["types"], args["orientations"], args["lengths"], args["ids"])
    assert str(error.value) == message
    assert snapshot(scene) == before


def test_clear_for_reuse_empties_the_table(media_scene):
    media_scene.clear_for_reuse()
    assert media_scene.num_optical_turbid_media() == 0 and media_scene.material_medium_ids() == []


def test_free_path_without_active_media(media_scene):
    result = media_scene.sample_combined_free_path(active_medium_ids=np.zeros(0, np.int32), direction=[0, 0, 1],
                                                   distance_sample=0.5, selection_sample=0.5)
    assert list(result) == SAMPLE_KEYS
    assert result == {"distance": NO_DISTANCE, "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}
    assert type(result["distance"]) is float and type(result["selected_slot"]) is int


def test_free_path_sampling(media_scene):
    result = media_scene.sample_combined_free_path([0], [0.3, 0.1, 0.9], 0.5, 0.7)
    assert result["sigma_total"] == pytest.approx(1.0, abs=1e-6)
    assert result["distance"] == pytest.approx(math.log(2), rel=1e-6)
    assert (result["selected_slot"], result["medium_id"]) == (0, 0)
    # Media 1 (sigma 3) and 0 (sigma 1): the first slot owns the first 3/4 of the selection interval.
    for u, slot in [(0.0, 0), (-1.0, 0), (0.74, 0), (0.76, 1), (1.0, 1), (7.0, 1)]:
        result = media_scene.sample_combined_free_path([1, 0], np.array([[0, 0, -1]]), 0.0, u)
        assert result["distance"] == 0.0 and result["sigma_total"] == pytest.approx(4.0, rel=1e-6)
        assert (result["selected_slot"], result["medium_id"]) == (slot, [1, 0][slot])
    far = media_scene.sample_combined_free_path([1, 0], [0, 0, 1], 1.0, 0.5)
    assert far["distance"] == pytest.approx(-math.log(1e-7) / 4, rel=1e-5)


def test_free_path_extinction_ignores_the_vertical_sense(media_scene):
    totals = [media_scene.sample_combined_free_path([2, 2], d, 0.5, 0.5)["sigma_total"]
              for d in ([0, 0, 1], [0, 0, -1], [0, 0, 2])]
    assert totals[0] == totals[1] == totals[2] == pytest.approx(2 * 8 / (3 * math.pi), rel=1e-5)


@pytest.mark.parametrize("ids, direction, message", [
    (list(range(9)), [0, 0, 1, 0], "At most 8 overlapping active turbid media are supported."),  # invalid ids too
    ([[0], [1]], [0, 0], "active medium ids must be one-dimensional"),
    (np.int32(0), [0, 0, 1], "active medium ids must be one-dimensional"),
    ([0], [0, 0, 1, 0], "direction must contain three values"),
    ([0], np.float32(1.0), "direction must contain three values"),
    ([7], [0, 0], "direction must contain three values"),
    ([0, -1], [0, 0, 1], "active medium ids contains an invalid id"),
    ([3], [0, 0, 1], "active medium ids contains an invalid id"),
])
def test_free_path_argument_checks(media_scene, ids, direction, message):
    with pytest.raises(ValueError) as error:
        media_scene.sample_combined_free_path(ids, direction, 0.5, 0.5)
    assert str(error.value) == message


def test_hotspot_transmittance(media_scene):
    up = [0.0, 0.0, 1.0]
    # Coincident directions with L >= B > 0: the source path lies inside the observed stretch.
    for tau in (0.0, 0.5, 40.0):
        assert media_scene.conditional_hotspot_transmittance(
            medium_id=0, optical_depth=tau, initial_medium_distance=1.0, observation_distance=1.5,
            source_direction=up, observation_direction=np.array([[0], [0], [1]], np.float32)) == 1.0
    assert media_scene.conditional_hotspot_transmittance(0, 0.7, 1.0, 0.0, up, up) == pytest.approx(math.exp(-0.7))
    # Medium 1 has no leaf size: plain attenuation by the source path's optical depth.
    assert media_scene.conditional_hotspot_transmittance(1, 0.7, 1.0, 1.0, up, up) == pytest.approx(math.exp(-0.7))
    # Separated directions in medium 0 (k = 1 in every direction, leaf size 0.05).
    obs = [0.6, 0.0, 0.8]
    b, l, tau = 1.2, 2.0, 1.2
    q = math.dist(up, obs) / np.float32(0.05)
    shared = min((1 - math.exp(-q * min(l, b))) / q, b, l)
    value = media_scene.conditional_hotspot_transmittance(0, tau, b, l, up, obs)
    assert value == pytest.approx(math.exp(shared - tau), rel=1e-5)


@pytest.mark.parametrize("source, observation", [([0, 0], [0, 0, 1]), ([0, 0, 1], [0, 0, 1, 0]),
                                                 ([0, 0, 1], np.float32(1.0))])
def test_hotspot_direction_checks_come_first(media_scene, source, observation):
    with pytest.raises(ValueError, match="^source and observation directions need 3 values$"):
        media_scene.conditional_hotspot_transmittance(99, 0.0, 1.0, 1.0, source, observation)
