"""TurbidField builds, lookups, diagnostics and source builds on the CPU backend."""
import numpy as np
import pytest

import vorn_gpu
from test_states import build_domain, publish, state
from turbid_fixtures import two_cube_request

STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
TEMPERATURE = {"source": "temperature", "direct": "temperature", "diffuse": "temperature"}
BUDGET = 1_000_000


@pytest.fixture
def cube(scene):
    """The 512-sample unit cube with a uniform state: its stratified samples fill each octant with 64."""
    domain = build_domain(scene, budget=512)
    token = publish(scene, domain, state(512))
    return domain, token


def build(scene, token, channels=TEMPERATURE, budget=BUDGET):
    return vorn_gpu._build_turbid_field_embree(scene, token, channels, budget)


def lookup(scene, field, positions, normals, kind="source", **selectors):
    return vorn_gpu._lookup_turbid_field_embree(scene, field, np.asarray(positions, np.float32),
                                                np.asarray(normals, np.float32), kind, **selectors)


def test_cube_field_topology_and_diagnostics(scene, cube):
    _, token = cube
    field = build(scene, token)
    assert list(field)[:3] == ["field_id", "domain_id", "field_revision"]
    assert (field["field_revision"], field["orientation_theta_bins"], field["orientation_phi_bins"]) == (1, 4, 8)
    assert (field["workflow"], field["executor"], field["stage"]) == ("turbid_field_assembly", "embree.cpp.turbid_field",
                                                                      "generic")
    d = vorn_gpu._debug_turbid_field_embree(scene, field)
    assert d["cell_count"] == 9
    np.testing.assert_array_equal(d["sample_count"], [512] + [64] * 8)
    np.testing.assert_array_equal(d["parent_index"], [4294967295] + [0] * 8)
    np.testing.assert_array_equal(d["morton_code"], [0] + [(digit << 33) | 1 for digit in range(8)])
    np.testing.assert_array_equal(d["owner_cell_offsets"], [0, 9])
    # 9 cells x 1576 bytes + owner, bounds and offsets of one owner
    assert d["resident_bytes"] == d["minimum_resident_bytes"] == 9 * 1576 + 24 + 24 + 16
    assert (d["max_leaf_samples"], d["topology_source"], d["spectral_band_count"]) == (64, "native.host", 0)
    assert d["integrated_source"] == pytest.approx(295 * 2.0)  # unit cube of leaf area density 2
    assert d["spectral_source_front"].size == 0 and not d["spectral_source_resident"]
    assert d["buffer_generation_id"] == field["field_revision"]
    residency = vorn_gpu._debug_turbid_field_residency_embree(scene)
    assert residency["fields"] == [{"field_id": field["field_id"], "domain_id": field["domain_id"],
                                    "field_revision": 1, "buffer_generation_id": 1}]
    assert (residency["generation_count"], residency["commit_count"], residency["device_lookup_count"]) == (1, 1, 0)


def test_lookups_inside_return_the_state_values_at_depth_one(scene, cube):
    field = build(scene, cube[1])
    points = [[0.2, 0.3, 0.1], [0.8, 0.6, 0.9], [0.5 + 1e-3, 0.1, 0.7]]
    normals = [[0, 0, 1], [0.3, -0.4, -0.8], [1, 0, 0]]
    r = lookup(scene, field, points, normals)
    assert list(r) == ["field_token", "values", "matched_depth", "fallback_depth", "backend", "workflow", "executor",
                       "native"]
    assert r["field_token"] is field
    np.testing.assert_allclose(r["values"], 295.0)
    np.testing.assert_array_equal(r["matched_depth"], [1, 1, 1])
    assert r["values"].dtype == np.float32 and r["matched_depth"].dtype == np.uint32
    # A normal and its negation share a bin, whatever signed zeros the fold leaves.
    up = lookup(scene, field, [[0.2, 0.2, 0.2]] * 2, [[0, 0, 1], [0, 0, -2]])
    np.testing.assert_array_equal(up["fallback_depth"][0], up["fallback_depth"][1])
    empty = lookup(scene, field, np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["values"].size == 0


@pytest.mark.parametrize("positions, normals, kind, selectors, message", [
    ([[1.5, 0.5, 0.5]], [[0, 0, 1]], "source", {}, "Turbid field lookup is outside every field owner"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 0]], "source", {}, "Turbid field lookup normal must be non-zero"),
    ([[0.5, 0.5, np.nan]], [[0, 0, 1]], "source", {}, "Turbid field lookup position/normal must be finite"),
    ([[0.5, 0.5]], [[0, 0]], "source", {}, r"Turbid field lookup positions/normals must be matching \[N,3\] arrays"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1], [0, 0, 1]], "source", {},
     r"Turbid field lookup positions/normals must be matching \[N,3\] arrays"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], "Source", {}, "unknown Turbid field source kind: Source"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], "source", {"owner_ids": [1]},
     "Turbid field lookup selector requires owner, medium, and resolved alias arrays"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], "source",
     {"owner_ids": [], "medium_ids": [], "resolved_alias_medium_ids": []},
     "Turbid field lookup selector arrays must match query count"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], "source",
     {"owner_ids": ["a"], "medium_ids": [1], "resolved_alias_medium_ids": [1]},
     "Turbid field lookup selector arrays must match query count"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], "source",
     {"owner_ids": [5], "medium_ids": [101], "resolved_alias_medium_ids": [101]},
     "Turbid field owner selection requires stable owner and medium IDs"),
])
def test_lookup_errors(scene, cube, positions, normals, kind, selectors, message):
    field = build(scene, cube[1])
    with pytest.raises(ValueError, match="^" + message + "$"):
        lookup(scene, field, positions, normals, kind, **selectors)


def test_selectors_name_relation_owners(scene):
    domain = build_domain(scene, two_cube_request(), budget=64)
    field = build(scene, publish(scene, domain, state(domain["sample_count"])))
    owner = vorn_gpu._debug_turbid_scene_relations_embree(scene)["owners"][1]
    none = np.uint64(2**64 - 1)
    r = lookup(scene, field, [[2.5, 0.5, 0.5]], [[0, 0, 1]], owner_ids=[owner["owner_id"]],
               medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=np.array([none]))
    assert r["values"][0] == pytest.approx(295.0)
    with pytest.raises(ValueError, match="^Turbid field lookup lies outside the selected authoritative part union$"):
        lookup(scene, field, [[0.5, 0.5, 0.5]], [[0, 0, 1]], owner_ids=[owner["owner_id"]],
               medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=np.array([none]))


def test_revisions_reuse_and_budget_errors(scene, cube):
    token = cube[1]
    first = build(scene, token)
    again = build(scene, token)
    assert (again["field_id"], again["field_revision"]) == (first["field_id"], 1)
    rebudgeted = build(scene, token, budget=2 * BUDGET)
    assert (rebudgeted["field_id"], rebudgeted["field_revision"]) == (first["field_id"], 2)
    residency = vorn_gpu._debug_turbid_field_residency_embree(scene)
    assert (residency["generation_count"], residency["commit_count"]) == (2, 3)
    with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", r"\.") + "$"):
        vorn_gpu._debug_turbid_field_embree(scene, first)
    with pytest.raises(ValueError, match="^Turbid field memory budget must be positive$"):
        build(scene, token, budget=0)
    with pytest.raises(ValueError, match="^Turbid field memory budget cannot hold mandatory roots$"):
        build(scene, token, budget=100)
    with pytest.raises(ValueError, match="^Turbid field memory budget cannot satisfy leaf sample cap$"):
        build(scene, token, budget=1576 + 64)
    with pytest.raises(ValueError, match="^Turbid field channels are missing direct$"):
        build(scene, token, channels={"source": "nonsense", "diffuse": "apar"})
    with pytest.raises(ValueError, match="^unknown Turbid state field: Temperature$"):
        build(scene, token, channels={**TEMPERATURE, "direct": "Temperature"})
    with pytest.raises(TypeError):
        build(scene, token, budget=-1)
    stripped = dict(rebudgeted)
    del stripped["sampling_revision"]
    with pytest.raises(KeyError):
        vorn_gpu._debug_turbid_field_embree(scene, stripped)


def test_republishing_the_state_prunes_its_field(scene, cube):
    domain, token = cube
    field = build(scene, token)
    publish(scene, domain, state(512, p_sun=0.25))
    assert vorn_gpu._debug_turbid_field_residency_embree(scene)["fields"] == []
    with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", r"\.") + "$"):
        lookup(scene, field, [[0.5, 0.5, 0.5]], [[0, 0, 1]])


def test_injected_field_packaging_failure_changes_nothing(scene, cube):
    vorn_gpu._set_turbid_commit_failure_embree(scene, "field_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: field_packaging$"):
        build(scene, cube[1])
    assert vorn_gpu._debug_turbid_field_residency_embree(scene)["commit_count"] == 0
    assert build(scene, cube[1])["field_revision"] == 1


@pytest.mark.parametrize("wavelengths, emissivity, message", [
    ([800, 800], [0.98], "thermal wavelengths must be strictly increasing"),
    ([0, 900], [0.98], "thermal wavelengths contains a value outside its domain"),
    ([[800], [900]], [0.98], "thermal wavelengths must be a non-empty one-dimensional array"),
    ([800, 900], [1.01], "thermal emissivity contains a value outside its domain"),
    ([800, 900], [0.0], "thermal emissivity contains a value outside its domain"),
    ([800, 900, 1000], [0.97, 0.98], "thermal emissivity must be scalar or match wavelength count"),
])
def test_thermal_source_argument_errors(scene, cube, wavelengths, emissivity, message):
    token = dict(cube[1], stage="energy_balance")  # the stage passes; the arguments fail before resolution
    with pytest.raises(ValueError, match="^" + message + "$"):
        vorn_gpu._build_turbid_thermal_source_embree(scene, token, np.asarray(wavelengths, np.float32),
                                                     np.asarray(emissivity, np.float32), BUDGET)


def test_source_builds_refuse_other_stages(scene, cube):
    token = cube[1]
    with pytest.raises(ValueError, match="^Turbid thermal source requires a temperature-bearing static physiology "
                                         "or energy_balance state token$"):
        vorn_gpu._build_turbid_thermal_source_embree(scene, token, np.float32([10000]), np.float32([0.98]), BUDGET)
    with pytest.raises(ValueError, match="^Turbid SIF source requires a static physiology state token$"):
        vorn_gpu._build_turbid_sif_source_embree(scene, dict(token, stage="energy_balance"), np.float32([740]),
                                                 np.float32([500]), np.ones((1, 1), np.float32),
                                                 np.ones((1, 1), np.float32), BUDGET)
    physiology = dict(token, stage="static_physiology")
    with pytest.raises(ValueError, match=r"^SIF matrices must have shape \[emission, excitation\]$"):
        vorn_gpu._build_turbid_sif_source_embree(scene, physiology, np.float32([740, 760]), np.float32([500]),
                                                 np.ones((1, 2), np.float32), np.ones((1, 2), np.float32), BUDGET)
    with pytest.raises(ValueError, match="^SIF matrices must be finite and non-negative$"):
        vorn_gpu._build_turbid_sif_source_embree(scene, physiology, np.float32([740]), np.float32([500]),
                                                 np.float32([[-1e-30]]), np.ones((1, 1), np.float32), BUDGET)
    # A generic token presented as static physiology does not resolve.
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        vorn_gpu._build_turbid_sif_source_embree(scene, physiology, np.float32([740]), np.float32([500]),
                                                 np.float32([[-0.0]]), np.ones((1, 1), np.float32), BUDGET)


def physiology_state(temperature=300.0, budget=512, density=1e-3):
    """A leaf cube whose static-physiology state holds `temperature` on both leaf sides."""
    from test_processes import cube_scene, physiology_contract, radiation_contract
    scene, domain = cube_scene(budget=budget, density=density)
    radiation = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_contract())
    physiology = vorn_gpu._execute_turbid_static_physiology_embree(
        scene, domain["domain_id"], physiology_contract(radiation["state_token"], temperature=temperature))
    return scene, physiology["state_token"]


def planck(wavelength_nm, temperature):
    from scipy import constants
    lam = wavelength_nm * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def test_thermal_source_holds_emissivity_times_planck_in_every_populated_bin():
    scene, token = physiology_state(300.0)
    wavelengths = np.float32([8000, 10000])
    field = vorn_gpu._build_turbid_thermal_source_embree(scene, token, wavelengths, np.float32([0.98]), BUDGET)
    assert (field["workflow"], field["executor"]) == ("turbid_thermal_source", "embree.cpp.turbid_thermal_source")
    assert list(field)[-4:] == ["native", "state_token", "wavelengths", "emissivity"]
    assert field["state_token"] is token
    d = vorn_gpu._debug_turbid_field_embree(scene, field)
    assert (d["spectral_band_count"], d["spectral_source_resident"], d["device_spectral_source_required"]) == (
        2, True, False)
    front = d["spectral_source_front"].reshape(d["cell_count"], 32, 2)
    populated = front[..., 1] > 0
    assert populated[0].all()  # the root holds every orientation of the spherical leaves
    for band, wavelength in enumerate(wavelengths):
        np.testing.assert_allclose(front[populated][:, band], 0.98 * planck(float(wavelength), 300.0), rtol=1e-5)
    np.testing.assert_array_equal(d["spectral_source_back"], d["spectral_source_front"])
    assert not front[~populated].any()


def test_source_rebuilds_with_new_spectral_inputs_get_new_revisions():
    scene, token = physiology_state(300.0, budget=64)

    def thermal(wavelengths, emissivity):
        return vorn_gpu._build_turbid_thermal_source_embree(scene, token, np.float32(wavelengths),
                                                            np.float32(emissivity), BUDGET)["field_revision"]

    assert thermal([10000], [0.98]) == 1
    assert thermal([10000], [0.98]) == 1  # same inputs: the same field version
    assert thermal([9000, 10000], [0.98]) == 2  # same state and budget, new wavelengths
    assert thermal([9000, 10000], [0.95]) == 3  # new emissivity
    sif = vorn_gpu._build_turbid_sif_source_embree(scene, token, np.float32([740]), np.float32([550]),
                                                   np.float32([[0.01]]), np.float32([[0.02]]), BUDGET)
    assert (sif["field_revision"], sif["workflow"], list(sif)[-2:]) == (
        4, "turbid_sif_source", ["emission_wavelengths", "excitation_wavelengths"])
    d = vorn_gpu._debug_turbid_field_embree(scene, sif)
    assert d["spectral_band_count"] == 1 and d["spectral_source_front"].size == d["cell_count"] * 32
    assert (d["spectral_source_back"] > d["spectral_source_front"]).any()  # the backward matrix is twice the forward
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        vorn_gpu._build_turbid_sif_source_embree(scene, token, np.float32([740]), np.float32([550, 600]),
                                                 np.ones((1, 2), np.float32), np.ones((1, 2), np.float32), BUDGET)


def test_a_turbid_crown_with_a_thermal_field_renders_its_emission():
    scene, token = physiology_state(300.0, budget=256, density=3.0)
    scene.set_thermal_mode(True, [10000.0])
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (0.5, 0.5, 20.0)
    scene.set_sensor(0, 4, 4, 0.5, 0.5, camera.reshape(16))
    scene.build()

    def render():
        result = vorn_gpu.simulate_cpu(scene, spp=4, max_depth=4, outputs=["radiance", "event_aov"])
        np.testing.assert_allclose(result["event_aov"]["emission"], result["payload"], rtol=1e-6)
        return result["payload"].astype(np.float64)

    assert not render().any()  # the leaves' material carries no temperature of its own
    vorn_gpu._build_turbid_thermal_source_embree(scene, token, np.float32([10000]), np.float32([0.98]), BUDGET)
    emitted = render()
    # Most camera rays meet leaves (optical depth 1.5 over the crown's height), each emitting 0.98 B.
    assert emitted.mean() > 0.5 * 0.98 * planck(10000.0, 300.0)
    # Emission enters linearly: halving the emissivity halves the image, path for path.
    vorn_gpu._build_turbid_thermal_source_embree(scene, token, np.float32([10000]), np.float32([0.49]), BUDGET)
    np.testing.assert_allclose(render(), 0.5 * emitted, rtol=1e-5)
