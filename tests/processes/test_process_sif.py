"""SIF finalisation and SIF source assembly through their Python functions."""
import numpy as np
import pytest

import vorn_gpu


def finalize(request):
    return vorn_gpu.finalize_sif_process_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]


def test_finalisation_selects_bands_and_yields_per_material(sif_finalize_request):
    p = finalize(sif_finalize_request)
    np.testing.assert_array_equal(p["phi_f"], np.array([0.05, 0.02, 0.0], np.float32))  # material -1 yields 0
    np.testing.assert_array_equal(p["absorbed_top"], sif_finalize_request["absorbed_top"][:, [1, 3]])
    np.testing.assert_array_equal(p["absorbed_bottom"], sif_finalize_request["absorbed_bottom"][:, [1, 3]])
    assert p["absorbed_top"].shape == (3, 2) and p["absorbed_top"].dtype == np.float32

    sif_finalize_request["element_phi_f"] = None
    np.testing.assert_array_equal(finalize(sif_finalize_request)["phi_f"], p["phi_f"])
    sif_finalize_request["element_phi_f"] = np.array([0.1, 0.2, 0.3], np.float32)
    np.testing.assert_array_equal(finalize(sif_finalize_request)["phi_f"], sif_finalize_request["element_phi_f"])


def test_assembly_bins_a_normal_and_its_negation_together(sif_assembly_request):
    r = sif_assembly_request
    p = vorn_gpu.assemble_sif_source_cpu(vorn_gpu.EmbreeSceneManager(), r)["payload"]
    cells, bins, bands = 3, 8, 2
    # (0.6, 0, -0.8) folds onto (-0.6, 0, 0.8): zenith bin 0, azimuth pi -> bin 2 of 4; +z -> bin 0.
    orientation_counts = np.zeros(bins, np.uint32)
    orientation_counts[[2, 0]] = [2, 1]
    np.testing.assert_array_equal(p["orientation_counts"], orientation_counts)
    np.testing.assert_array_equal(p["spatial_counts"], np.array([2, 1, 0], np.uint32))
    joint_counts = np.zeros((cells, bins), np.uint32)
    joint_counts[0, 2], joint_counts[1, 0] = 2, 1
    np.testing.assert_array_equal(p["joint_counts"], joint_counts.ravel())

    source = r["source"].T.astype(np.float64)  # [sample, band]
    direct = r["direct_source"].T.astype(np.float64)
    mean, direct_mean = source.mean(axis=0), direct.mean(axis=0)
    spatial = np.array([source[:2].mean(axis=0), source[2], mean])  # the spare cell takes the mean
    orientation = np.tile(mean, (bins, 1))
    orientation[2], orientation[0] = source[:2].mean(axis=0), source[2]
    np.testing.assert_allclose(p["spatial_field"].reshape(cells, bands), spatial, rtol=1e-6)
    np.testing.assert_allclose(p["orientation_field"].reshape(bins, bands), orientation, rtol=1e-6)
    joint = np.maximum(0, orientation[None, :, :] + spatial[:, None, :] - mean)
    joint[0, 2], joint[1, 0] = source[:2].mean(axis=0), source[2]
    direct_joint = np.tile(direct_mean, (cells, bins, 1))
    direct_joint[0, 2], direct_joint[1, 0] = direct[:2].mean(axis=0), direct[2]
    np.testing.assert_allclose(p["joint_field"].reshape(cells, bins, bands), joint, rtol=1e-6)
    np.testing.assert_allclose(p["direct_joint_field"].reshape(cells, bins, bands), direct_joint, rtol=1e-6)


def test_instance_without_binned_samples_is_zero(sif_assembly_request):
    r = sif_assembly_request
    r["grid_dims"] = np.array([[2, 1, 1], [1, 1, 1]], np.int32)
    r["bounds_min"] = np.array([[0, 0, 0], [5, 5, 5]], np.float32)
    r["bounds_max"] = np.array([[1, 1, 1], [6, 6, 6]], np.float32)
    r["instance_ids"] = np.array([0, 0, 1], np.int32)  # sample 2 lies outside instance 1's box
    p = vorn_gpu.assemble_sif_source_cpu(vorn_gpu.EmbreeSceneManager(), r)["payload"]
    assert p["spatial_field"].size == 2 * 3 * 2 and p["joint_counts"].size == 2 * 3 * 8
    assert not p["spatial_field"][6:].any() and not p["joint_field"][48:].any() and not p["spatial_counts"][3:].any()
    assert p["spatial_counts"][:3].tolist() == [2, 0, 0]
