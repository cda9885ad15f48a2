"""TurbidState publication, aggregation, residency and the weighted-reduction self test on the CPU backend."""
import numpy as np
import pytest

import vorn_gpu
from turbid_fixtures import config, cube_request, two_cube_request

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
TOKEN_KEYS = ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision", "geometry_revision",
              "transport_revision", "property_revision", "illumination_revision", "microclimate_revision",
              "sampling_revision", "state_revision"]
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."


def build_domain(scene, request=None, budget=64):
    request = cube_request() if request is None else request
    return vorn_gpu._build_turbid_domains_embree(scene, [{"request": request, "config": config(sample_budget=budget)}])[0]


def side(n, temperature, **columns):
    s = {f: np.zeros(n, np.float32) for f in FIELDS}
    s["temperature"] = np.full(n, temperature, np.float32)
    s.update(columns)
    s["converged"] = np.ones(n, np.uint8)
    return s


def state(n, p_sun=0.5, sunlit=300.0, shaded=290.0):
    return {"p_sun": np.full(n, p_sun, np.float32), "sunlit": side(n, sunlit), "shaded": side(n, shaded)}


@pytest.fixture
def domain(scene):
    return build_domain(scene)


def publish(scene, domain, data):
    return vorn_gpu._build_turbid_state_embree(scene, domain["domain_id"], data)


def test_token_dict_and_republication(scene, domain):
    n = domain["sample_count"]
    first = publish(scene, domain, state(n))
    assert list(first) == TOKEN_KEYS + ["backend", "workflow", "executor", "native"]
    assert (first["stage"], first["state_revision"], first["workflow"], first["executor"]) == (
        "generic", 1, "turbid_state_residency", "embree.cpp.turbid_state")
    assert first["domain_id"] == domain["domain_id"]
    before = vorn_gpu._debug_turbid_state_residency_embree(scene)
    assert publish(scene, domain, state(n)) == first
    after = vorn_gpu._debug_turbid_state_residency_embree(scene)
    assert (after["generation_count"], after["commit_count"]) == (before["generation_count"], before["commit_count"] + 1)

    changed = state(n)
    changed["sunlit"]["gs"][3] = 0.1
    second = publish(scene, domain, changed)
    assert (second["state_id"], second["state_revision"]) == (first["state_id"], 2)
    with pytest.raises(ValueError, match="^" + STALE.replace(".", r"\.") + "$"):
        vorn_gpu._aggregate_turbid_state_embree(scene, first, ["temperature"], "components", None)
    residency = vorn_gpu._debug_turbid_state_residency_embree(scene)
    assert residency["states"] == [{"state_id": first["state_id"], "domain_id": domain["domain_id"],
                                    "state_revision": 2, "buffer_generation_id": 2}]
    assert residency["generation_count"] == before["generation_count"] + 1


def mutate(n, key, value):
    data = state(n)
    if "." in key:
        part, field = key.split(".")
        data[part] = dict(data[part])
        if value is None:
            del data[part][field]
        else:
            data[part][field] = value
    else:
        data[key] = value
    return data


@pytest.mark.parametrize("key, value, message", [
    ("p_sun", np.full((8, 8), 0.5), "p_sun must be a one-dimensional sample array"),
    ("p_sun", np.full(63, 0.5), "p_sun must be a one-dimensional sample array"),
    ("p_sun", np.full(64, 1.5), r"p_sun must be within \[0, 1\]"),
    ("p_sun", np.full(64, np.nan), r"p_sun must be within \[0, 1\]"),
    ("sunlit.phi_f", None, "sunlit Turbid state is missing phi_f"),
    ("shaded.temperature", np.zeros(65), "shaded.temperature must be a one-dimensional sample array"),
    ("sunlit.sensible_heat", np.full(64, np.nan), "non-finite Turbid state field: sensible_heat"),
    ("shaded.converged", np.full(64, 2), "Turbid convergence flag must be zero or one"),
    ("shaded.converged", None, "shaded Turbid state is missing converged"),
])
def test_state_dict_errors(scene, domain, key, value, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        publish(scene, domain, mutate(domain["sample_count"], key, value))


def test_state_dict_conversions_and_refusals(scene, domain):
    n = domain["sample_count"]
    data = state(n)
    data["p_sun"] = [0.5] * n  # plain floats convert
    data["sunlit"]["converged"] = np.ones(n, bool)
    assert publish(scene, domain, data)["state_revision"] == 1
    with pytest.raises(ValueError, match="requires p_sun, sunlit, and shaded"):
        publish(scene, domain, {"p_sun": data["p_sun"], "sunlit": data["sunlit"]})
    with pytest.raises(ValueError, match="^" + STALE_DOMAIN + "$"):
        vorn_gpu._build_turbid_state_embree(scene, domain["domain_id"] + 1000, {})
    with pytest.raises(TypeError):
        vorn_gpu._build_turbid_state_embree(scene, -1, data)


def test_injected_packaging_failure_publishes_nothing(scene, domain):
    vorn_gpu._set_turbid_commit_failure_embree(scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: state_packaging$"):
        publish(scene, domain, state(domain["sample_count"]))
    assert vorn_gpu._debug_turbid_state_residency_embree(scene)["commit_count"] == 0
    assert publish(scene, domain, state(domain["sample_count"]))["state_revision"] == 1


def test_aggregation_of_a_sunlit_shaded_mixture(scene):
    domain = build_domain(scene, two_cube_request())
    n = domain["sample_count"]
    token = publish(scene, domain, state(n))
    result = vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature", "apar"], "components", None)
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert result["state_token"] is token
    assert (result["workflow"], result["executor"]) == ("turbid_state_aggregation", "embree.cpp.turbid_state_reduction")
    assert [g["instance_id"] for g in result["groups"]] == [1, 2]
    group = result["groups"][0]
    assert list(group) == ["instance_id", "component_id", "leaf_area", "support", "converged", "p_sun", "fields"]
    assert (group["support"], group["converged"]) == (n // 2, n // 2)
    assert group["p_sun"] == pytest.approx(0.5)
    assert list(group["fields"]) == ["temperature", "apar"]
    t = group["fields"]["temperature"]
    assert list(t) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]
    assert (t["mean"], t["sunlit_mean"], t["shaded_mean"]) == pytest.approx((295, 300, 290))
    assert t["variance"] == pytest.approx(25, abs=1e-6)
    assert vorn_gpu._debug_turbid_state_residency_embree(scene)["aggregate_download_count"] == 1


@pytest.mark.parametrize("p, sunlit_mean, shaded_mean", [(0.0, 0.0, 290.0), (1.0, 300.0, 0.0)])
def test_aggregation_without_sunlit_or_shaded_leaves(scene, domain, p, sunlit_mean, shaded_mean):
    token = publish(scene, domain, state(domain["sample_count"], p_sun=p))
    group = vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "components", None)["groups"][0]
    assert group["p_sun"] == p
    m = group["fields"]["temperature"]
    assert (m["sunlit_mean"], m["shaded_mean"]) == pytest.approx((sunlit_mean, shaded_mean))


def test_sample_diagnostics(scene, domain):
    n = domain["sample_count"]
    data = state(n)
    data["p_sun"][5] = 0.25
    token = publish(scene, domain, data)
    ids = vorn_gpu._debug_turbid_domain_samples_embree(scene, domain["domain_id"])["sample_id"]
    result = vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", [ids[5], ids[0], ids[5]])
    samples = result["samples"]
    assert list(samples) == ["sample_id", "p_sun", "temperature"]
    assert samples["sample_id"].dtype == np.uint64
    np.testing.assert_array_equal(samples["p_sun"], np.float32([0.25, 0.5, 0.25]))
    np.testing.assert_array_equal(samples["temperature"]["shaded"], np.float32([290] * 3))
    empty = vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", [])["samples"]
    assert empty["sample_id"].size == 0
    residency = vorn_gpu._debug_turbid_state_residency_embree(scene)
    assert (residency["sample_download_count"], residency["aggregate_download_count"]) == (2, 0)
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", [12345])


@pytest.mark.parametrize("fields, diagnostics, ids, message", [
    (["temperature"], "Components", None, "Turbid diagnostics must be 'components' or 'samples'"),
    (["temperature"], "samples", None, "sample diagnostics require explicit requested sample IDs"),
    (["temperature"], "components", [1], "requested sample IDs require diagnostics='samples'"),
    (["temperature", "temperature"], "components", None, "duplicate Turbid aggregation field"),
    (["Temperature"], "components", None, "unknown Turbid state field: Temperature"),
    ("temperature", "components", None, "unknown Turbid state field: t"),
    ([], "components", None, "Turbid aggregation fields cannot be empty"),
])
def test_aggregation_argument_errors(scene, domain, fields, diagnostics, ids, message):
    token = publish(scene, domain, state(domain["sample_count"]))
    with pytest.raises(ValueError, match="^" + message + "$"):
        vorn_gpu._aggregate_turbid_state_embree(scene, token, fields, diagnostics, ids)
    assert vorn_gpu._debug_turbid_state_residency_embree(scene)["aggregate_download_count"] == 0


def test_token_without_a_key_raises_key_error(scene, domain):
    token = publish(scene, domain, state(domain["sample_count"]))
    del token["workflow_revision"]
    with pytest.raises(KeyError):
        vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "components", None)


@pytest.mark.parametrize("values, weights, expected", [
    ([1, 3], [1, 3], (2.5, 7.0, 0.75)),
    ([1, 3], [1, 1], (2.0, 5.0, 1.0)),
])
def test_weighted_reduction(scene, values, weights, expected):
    r = vorn_gpu._test_turbid_weighted_reduction_embree(scene, values, weights)
    assert list(r) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance", "backend", "workflow",
                       "executor", "native"]
    mean, second, variance = expected
    assert (r["mean"], r["sunlit_mean"], r["shaded_mean"], r["second_moment"], r["variance"]) == pytest.approx(
        (mean, mean, mean, second, variance))
    assert (r["workflow"], r["executor"]) == ("turbid_state_weighted_reduction_test",
                                              "embree.cpp.turbid_state_weighted_test")


@pytest.mark.parametrize("values, weights, message", [
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 2], [1], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 3], [1, 0], "weighted Turbid reduction input must be finite and positive"),
    ([1, float("inf")], [1, 1], "weighted Turbid reduction input must be finite and positive"),
])
def test_weighted_reduction_errors(scene, values, weights, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        vorn_gpu._test_turbid_weighted_reduction_embree(scene, values, weights)


def test_resampling_a_domain_drops_its_states(scene, domain):
    token = publish(scene, domain, state(domain["sample_count"]))
    assert [s["state_id"] for s in vorn_gpu._debug_turbid_state_residency_embree(scene)["states"]] == [token["state_id"]]
    # same key, new seed: the domain is resampled, so states on its old samples are stale
    vorn_gpu._build_turbid_domains_embree(scene, [{"request": cube_request(), "config": config(sample_budget=64, seed=8)}])
    assert vorn_gpu._debug_turbid_state_residency_embree(scene)["states"] == []
    with pytest.raises(ValueError, match="^" + STALE.replace(".", r"\.") + "$"):
        vorn_gpu._aggregate_turbid_state_embree(scene, token, ["temperature"], "components", None)
