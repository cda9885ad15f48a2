"""Turbid domain functions of the CPU backend: config and relations dicts, builds, batches, extensions,
stale handles, the one-shot commit-failure hook and the residency report."""
import numpy as np
import pytest

import vorn_gpu
from turbid_fixtures import (STALE, component, config, cube_mesh, cube_request, request_of, two_cube_request)

U64_MAX = 2 ** 64 - 1
LIFECYCLE_KEYS = ["domain_key", "domain_id", "domain_revision", "geometry_revision", "transport_revision",
                  "property_revision", "illumination_revision", "microclimate_revision", "sampling_revision",
                  "requested_sample_budget", "resident_sample_budget", "owner_count", "sample_count", "build_count",
                  "extension_count", "resident_revision", "backend", "workflow", "executor", "native", "residency"]


def build(scene, request=None, cfg=None):
    return vorn_gpu._build_turbid_domain_embree(scene, request or cube_request(), cfg or config())


def residency(scene):
    return vorn_gpu._debug_turbid_residency_embree(scene)


def cube_at(x, instance_id, key):
    v, t = cube_mesh(origin=(x, 0, 0))
    return request_of(v, t, [component(instance_id, lo=(x, 0, 0), hi=(x + 1, 0 + 1, 1))], domain_key=key)


def relations_for(x, instance_id, key, **part):
    """Relations with one owner covering cube_at(x, instance_id, key)."""
    v, t = cube_mesh(origin=(x, 0, 0))
    p = {"part_id": 900 + instance_id, "owner_id": 800 + instance_id, "medium_id": 100 + instance_id,
         "alias_medium_id": U64_MAX, "domain_key": key, "backend_instance_id": 0,
         "bounds_min": (x, 0, 0), "bounds_max": (x + 1, 1, 1), "volume": 1.0,
         "vertex_offset": 0, "vertex_count": 8, "triangle_offset": 0, "triangle_count": 12}
    p.update(part)
    return {"contract_revision": 1, "relation_revision": 1,
            "owners": [{"owner_id": 800 + instance_id, "instance_id": instance_id, "component_id": 1,
                        "medium_id": 100 + instance_id, "domain_key": key}],
            "parts": [p], "overlaps": np.zeros((0, 2), dtype=np.uint64), "vertices": v, "triangles": t}


def test_module_attribute_and_exhaustion_self_test(scene):
    assert type(vorn_gpu.TURBID_MAX_SAMPLE_BUDGET) is int and vorn_gpu.TURBID_MAX_SAMPLE_BUDGET == 4194303
    first = build(scene, cube_at(0, 1, 1))["domain_id"]
    expected = {"last_id": 18446744073709551614, "first_exhausted": True, "second_exhausted": True,
                "reused": False}
    assert vorn_gpu._test_turbid_domain_id_exhaustion() == expected
    assert vorn_gpu._test_turbid_domain_id_exhaustion() == expected
    # The process-wide counter went on by exactly one.
    assert build(scene, cube_at(2, 2, 2))["domain_id"] == first + 1


@pytest.mark.parametrize("change, error, message", [
    ({"quality": "Standard"}, ValueError, "unknown Turbid sampling quality: Standard"),
    ({"sample_budget": 4194304}, OverflowError,
     "Turbid accepted sample budget exceeds the native candidate/index limit"),
    ({"sample_budget": 4294967296}, ValueError, "sample_budget must be an integer from 0 to 4294967295"),
    ({"sample_budget": 4096.0}, TypeError, "sample_budget must be an integer, not float"),
    ({"orientation_theta_bins": 65536, "orientation_phi_bins": 65536}, ValueError,
     "Turbid orientation exceeds native device indexing"),
    ({"orientation_phi_bins": 0}, ValueError, "Turbid orientation dimensions must be positive"),
    ({"max_samples_per_leaf_cell": 0}, ValueError, "Turbid maximum samples per leaf cell must be positive"),
])
def test_sampling_config_errors(scene, change, error, message):
    with pytest.raises(error) as raised:
        vorn_gpu._preflight_turbid_sampling_embree(scene, config(**change))
    assert str(raised.value).startswith(message)


def test_sampling_config_accepted(scene):
    assert vorn_gpu._preflight_turbid_sampling_embree(scene, config(sample_budget=np.uint32(4194303))) == 4194303
    assert vorn_gpu._preflight_turbid_sampling_embree(scene=scene, config=config(quality="standard")) == 4194303
    missing = config()
    del missing["max_samples_per_leaf_cell"]
    with pytest.raises(KeyError):
        vorn_gpu._preflight_turbid_sampling_embree(scene, missing)
    assert residency(scene)["counters"]["commit_count"] == 0
    summary = build(scene, cfg=config(quality="high"))
    assert summary["requested_sample_budget"] == summary["resident_sample_budget"] == 16384


def test_build_lifecycle_and_identical_rebuild(scene):
    first = build(scene)
    assert list(first) == LIFECYCLE_KEYS
    assert first["backend"] == "embree" and first["executor"] == "embree.cpp.turbid_domain"
    assert first["residency"] == "embree.cpp.host" and first["workflow"] == "_turbid_domain_lifecycle"
    assert first["native"] is True
    assert (first["owner_count"], first["sample_count"], first["build_count"], first["resident_revision"]) == (1, 512, 1, 1)
    again = build(scene)
    assert again["domain_id"] == first["domain_id"] and again["resident_revision"] == 1
    report = residency(scene)
    assert report["domains"] == [{"domain_id": first["domain_id"], "resident_revision": 1, "buffer_generation_id": 1}]
    assert report["counters"] == {"allocation_count": 0, "upload_count": 0, "free_count": 0,
                                  "generation_count": 1, "commit_count": 2}
    assert vorn_gpu._turbid_domain_revisions_embree(scene, first["domain_id"]) == again
    samples = vorn_gpu._debug_turbid_domain_samples_embree(scene, first["domain_id"])
    direct = vorn_gpu._debug_turbid_samples_embree(scene, cube_request(), "preview", 7)["payload"]
    np.testing.assert_array_equal(samples["position"], direct["position"])


def test_private_domain_key(scene):
    plain = build(scene, two_cube_request())["domain_key"]
    assert build(scene, two_cube_request(domain_key=0))["domain_key"] == plain
    swapped = two_cube_request()
    swapped["components"] = swapped["components"][::-1]
    swapped["vertices"] = np.concatenate([swapped["vertices"][8:], swapped["vertices"][:8]])
    swapped_key = build(scene, swapped)["domain_key"]
    assert swapped_key != plain and plain not in (0, U64_MAX)
    assert len(residency(scene)["domains"]) == 2


def test_extension(scene):
    built = build(scene)
    domain_id = built["domain_id"]
    before = vorn_gpu._debug_turbid_domain_samples_embree(scene, domain_id)
    extended = vorn_gpu._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=1024))
    assert (extended["extension_count"], extended["resident_revision"], extended["sampling_revision"]) == (1, 2, 2)
    assert extended["sample_count"] == 1024
    after = vorn_gpu._debug_turbid_domain_samples_embree(scene, domain_id)
    np.testing.assert_array_equal(after["sample_id"][:512], before["sample_id"])
    np.testing.assert_array_equal(after["position"][:512], before["position"])
    assert residency(scene)["domains"][0]["buffer_generation_id"] == 2

    smaller = vorn_gpu._extend_turbid_samples_embree(scene, domain_id=domain_id, config=config(sample_budget=256))
    assert smaller["requested_sample_budget"] == 256
    assert (smaller["resident_sample_budget"], smaller["sample_count"], smaller["resident_revision"]) == (1024, 1024, 2)
    assert residency(scene)["counters"]["generation_count"] == 2

    unchanged = residency(scene)
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        vorn_gpu._extend_turbid_samples_embree(scene, domain_id, config(seed=8, sample_budget=4096))
    with pytest.raises(ValueError) as stale:
        vorn_gpu._extend_turbid_samples_embree(scene, domain_id + 1000, config())
    assert str(stale.value) == STALE
    assert residency(scene) == unchanged
    assert vorn_gpu._turbid_domain_revisions_embree(scene, domain_id)["requested_sample_budget"] == 256


def test_rebuild_with_larger_budget_keeps_the_requests_other_changes(scene):
    built = build(scene)
    request = cube_request(transport_revision=5)
    request["components"][0]["property_ids"] = [1, 2, 3, 4]
    rebuilt = build(scene, request, config(sample_budget=1024))
    assert rebuilt["domain_id"] == built["domain_id"]
    assert (rebuilt["sample_count"], rebuilt["extension_count"], rebuilt["build_count"]) == (1024, 1, 1)
    assert rebuilt["transport_revision"] == 5
    samples = vorn_gpu._debug_turbid_domain_samples_embree(scene, built["domain_id"])
    assert np.all(samples["property_ids"] == [1, 2, 3, 4])
    assert rebuilt["resident_revision"] > 2  # extended, then relabelled


def test_stale_handles(scene):
    other = vorn_gpu.EmbreeSceneManager()
    foreign = build(other)["domain_id"]
    for call in (vorn_gpu._turbid_domain_revisions_embree, vorn_gpu._debug_turbid_domain_samples_embree):
        with pytest.raises(ValueError) as error:
            call(scene, foreign)
        assert str(error.value) == STALE
    with pytest.raises(TypeError):
        vorn_gpu._turbid_domain_revisions_embree(scene, -1)


def test_scene_relations_default_and_synthesis(scene):
    assert vorn_gpu._debug_turbid_scene_relations_embree(scene) == {
        "relation_revision": 1, "owners": [], "parts": [], "overlaps": []}
    result = vorn_gpu._build_turbid_domains_embree(
        scene, [{"request": cube_at(0, 1, 1), "config": config()}, {"request": cube_at(2, 2, 2), "config": config()}])
    assert [r["domain_key"] for r in result] == [1, 2]
    relations = vorn_gpu._debug_turbid_scene_relations_embree(scene)
    assert [o["domain_key"] for o in relations["owners"]] == [1, 2]
    part = relations["parts"][0]
    assert part["alias_medium_id"] is None and part["volume"] == pytest.approx(1.0)
    assert part["bounds_min"] == (0.0, 0.0, 0.0) and (part["vertex_count"], part["triangle_count"]) == (8, 12)
    assert "vertex_offset" not in part and "vertices" not in relations

    # Relations stay in force: a different domain set without relations is not covered.
    before = residency(scene)
    with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
        vorn_gpu._build_turbid_domains_embree(scene, [{"request": cube_at(2, 2, 2), "config": config()}])
    assert residency(scene) == before
    with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
        vorn_gpu._build_turbid_domains_embree(scene, [])


def test_batch_replaces_the_domain_set(scene):
    first = vorn_gpu._build_turbid_domains_embree(
        scene, [{"request": cube_at(0, 1, 1), "config": config()}, {"request": cube_at(2, 2, 2), "config": config()}])
    second = vorn_gpu._build_turbid_domains_embree(
        scene, [{"request": cube_at(2, 2, 2), "config": config()}], scene_relations=relations_for(2, 2, 2))
    assert second[0]["domain_id"] == first[1]["domain_id"]
    assert [d["domain_id"] for d in residency(scene)["domains"]] == [first[1]["domain_id"]]
    owners = vorn_gpu._debug_turbid_scene_relations_embree(scene)["owners"]
    assert [o["owner_id"] for o in owners] == [802]
    # Relations inside a description are installed before that description is built.
    third = vorn_gpu._build_turbid_domains_embree(
        scene, [{"request": cube_at(0, 1, 1), "config": config(), "scene_relations": relations_for(0, 1, 1)}])
    assert third[0]["domain_id"] not in (first[0]["domain_id"], first[1]["domain_id"])


def test_batch_naming_one_domain_twice(scene):
    before = residency(scene)["counters"]["generation_count"]
    description = {"request": cube_request(), "config": config()}
    result = vorn_gpu._build_turbid_domains_embree(scene, [description, description])
    assert result[0]["domain_id"] == result[1]["domain_id"]
    report = residency(scene)
    assert len(report["domains"]) == 1
    assert report["domains"][0]["buffer_generation_id"] == before + 1
    assert report["counters"]["generation_count"] == before + 2


@pytest.mark.parametrize("descriptions, relations, error, message", [
    ([{"request": cube_at(0, 1, 1), "config": config(), "scene_relations": relations_for(0, 1, 1)}],
     relations_for(0, 1, 1), ValueError, "Turbid scene relations must be supplied once per batch"),
    ([{"request": cube_at(0, 1, 1)}], None, KeyError, None),
    (["not a dict"], None, TypeError, None),
    ([], dict(relations_for(0, 1, 1), overlaps=[]), ValueError, "Turbid global overlaps must have [n,2] shape"),
    ([], dict(relations_for(0, 1, 1), vertices=np.zeros(3)), ValueError,
     "Turbid scene relation geometry must have [n,3] shapes"),
    ([], {k: v for k, v in relations_for(0, 1, 1).items() if k != "parts"}, KeyError, None),
    ([], relations_for(0, 1, 1, bounds_min=(0, 0)), ValueError, "bounds_min must contain 3 values"),
    ([], relations_for(0, 1, 1, shift=5), TypeError, "shift must be a sequence, not int"),
    ([], relations_for(0, 1, 1, bounds_max=(0, 0, 0)), ValueError, "invalid Turbid scene part bounds or shift"),
    ([{"request": cube_at(0, 1, 1), "config": config()}], relations_for(0, 1, 2), ValueError,
     "Missing Turbid domain/relation owner coverage"),
])
def test_batch_errors_change_nothing(scene, descriptions, relations, error, message):
    build(scene, cube_at(4, 3, 3))
    before = (residency(scene), vorn_gpu._debug_turbid_scene_relations_embree(scene))
    with pytest.raises(error) as raised:
        vorn_gpu._build_turbid_domains_embree(scene, descriptions, relations)
    if message is not None:
        assert str(raised.value) == message
    assert (residency(scene), vorn_gpu._debug_turbid_scene_relations_embree(scene)) == before


def test_empty_batch_on_a_fresh_scene(scene):
    assert vorn_gpu._build_turbid_domains_embree(scene, []) == []
    assert residency(scene)["domains"] == [] and residency(scene)["counters"]["commit_count"] == 1


@pytest.mark.parametrize("stage", ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"])
@pytest.mark.parametrize("operation", ["build", "batch", "extend"])
def test_injected_commit_failure(scene, stage, operation):
    domain_id = build(scene)["domain_id"]
    calls = {
        "build": lambda: build(scene, cube_at(2, 2, 2)),
        "batch": lambda: vorn_gpu._build_turbid_domains_embree(scene, [{"request": cube_at(2, 2, 2), "config": config()}]),
        "extend": lambda: vorn_gpu._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=1024)),
    }
    before = (residency(scene), vorn_gpu._debug_turbid_scene_relations_embree(scene),
              vorn_gpu._turbid_domain_revisions_embree(scene, domain_id))
    vorn_gpu._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError) as error:
        calls[operation]()
    assert str(error.value) == "Injected Embree Turbid commit failure: " + stage
    assert (residency(scene), vorn_gpu._debug_turbid_scene_relations_embree(scene),
            vorn_gpu._turbid_domain_revisions_embree(scene, domain_id)) == before
    calls[operation]()
    assert residency(scene)["counters"]["commit_count"] == before[0]["counters"]["commit_count"] + 1


def test_commit_failure_hook(scene):
    vorn_gpu._set_turbid_commit_failure_embree(scene, "table")  # a prefix of a checkpoint never fires
    build(scene)
    vorn_gpu._set_turbid_commit_failure_embree(scene, "removal")
    vorn_gpu._set_turbid_commit_failure_embree(scene, "")  # disarmed
    build(scene)
    vorn_gpu._set_turbid_commit_failure_embree(scene, "packaging")
    vorn_gpu._debug_turbid_samples_embree(scene, cube_request(), "preview", 7)  # passes no checkpoint
    with pytest.raises(RuntimeError):
        build(scene)
    with pytest.raises(TypeError):
        vorn_gpu._set_turbid_commit_failure_embree(scene, stage="packaging")
