"""Per-instance SIF spectra and source fields set before more instances are added keep every instance's value
in every band, on every backend: the image is the one the same scene gives with the added instances in place
before the spectra and fields were set (and no SIF of their own). The scene is two crowns of leaves (optical
turbid media, instances 0 and 1) side by side under a nadir camera and a third crown far outside its view, in
SIF-only mode with two bands whose leaf optics are equal, so that a crown's band 1 is twice its band 0 in every
pixel."""
import numpy as np
import pytest
import vorn_gpu

from optical_scenes import camera

F32 = np.float32
BANDS = 2
# band-major, two instances: crown k emits k + 1 in band 0 and 2 (k + 1) in band 1
SPECTRA = F32([1, 2, 2, 4])
# the source fields' joint values stand in for the spectra, three times them in every cell and orientation bin
JOINT_FACTOR = 3
CELLS, THETA_BINS, PHI_BINS = 2, 2, 3
CENTRES = [(0.5, 0.5, 1.0), (1.7, 0.5, 1.0), (60.0, 0.5, 1.0)]
# The Vulkan backward program reads no source fields (the spectra alone).
READS_SOURCE_FIELDS = {"embree": True, "optix": True, "vulkan": False}


def widened(rows, instances, fill=0.0):
    """Band-major rows (band, instance) of two instances, with `instances` instances (the added ones `fill`)."""
    rows = np.asarray(rows, F32).reshape(BANDS, -1)
    out = np.full((BANDS, instances), fill, F32)
    out[:, :rows.shape[1]] = rows
    return out.ravel()


def source_fields(instances):
    """A grid of two cells in a box around each crown, 2 x 3 orientation bins; zero direct part."""
    bins = THETA_BINS * PHI_BINS
    joint = np.repeat(widened(JOINT_FACTOR * SPECTRA, instances), CELLS * bins)
    lo = np.concatenate([np.subtract(c, 0.5) for c in CENTRES[:instances]]).astype(F32)
    return dict(spatial_spectra=np.zeros(BANDS * instances * CELLS, F32),
                orientation_spectra=np.zeros(BANDS * instances * bins, F32), joint_spectra=joint,
                direct_joint_spectra=np.zeros_like(joint), bounds_min=lo, bounds_max=lo + F32(1),
                grid_dims=np.tile(np.int32([1, 1, CELLS]), instances), n_sif_bands=BANDS, spatial_cell_stride=CELLS,
                orientation_theta_bins=THETA_BINS, orientation_phi_bins=PHI_BINS)


def crowns(backend, late, fields):
    """The scene; with `late` the spectra (and with `fields` the source fields) are set while it holds the first
    two crowns and the third is added after, otherwise they are set once all three are in place."""
    scene = backend.new_scene()
    scene.set_num_bands(BANDS)
    # two-sided leaf: front, back reflectance and transmittance, equal in both bands
    scene.upload_spectral_params(F32([0.1, 0.1, 0.1, 0.1, 0.4, 0.4]))
    scene.add_material(13, 0)
    sphere = vorn_gpu.make_sphere(0.5, [0.0, 0.0, 0.0], 2)
    mesh = scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 0)
    scene.set_optical_turbid_media(F32([2.0]), np.int32([0]), np.int32([1]), F32([0.05]), np.int32([0]))
    scene.set_sensor(0, 8, 4, 2.4, 1.2, camera(1.1, 0.5, 10.0))
    scene.set_sif_only_mode(True)
    added = CENTRES if not late else CENTRES[:2]
    for centre in added:
        scene.add_instance(mesh, *centre)
    n = len(added)
    scene.set_instance_sif_spectra(widened(SPECTRA, n), BANDS)
    if fields:
        scene.set_instance_sif_source_fields(**source_fields(n))
    for centre in CENTRES[n:]:
        scene.add_instance(mesh, *centre)
    scene.build()
    return scene


@pytest.mark.parametrize("fields", [False, True], ids=["spectra", "spectra-and-fields"])
def test_instance_sif_keeps_its_bands_when_instances_are_added(each_backend, fields):
    def image(late, with_fields=fields):
        return each_backend.backward(crowns(each_backend, late, with_fields), 8, 3, outputs=("radiance",))["payload"]

    late = image(late=True)
    assert late[..., 0].max() > 0
    np.testing.assert_allclose(late[..., 1], 2 * late[..., 0], rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(late, image(late=False), rtol=1e-5, atol=1e-7)
    if fields and READS_SOURCE_FIELDS[each_backend.name]:
        assert not np.allclose(late, image(late=True, with_fields=False), rtol=0.1)


def test_a_refused_source_field_call_changes_nothing(each_backend):
    """A call refused by its checks keeps the fields set before it: the next image is the one before it."""
    scene = crowns(each_backend, late=False, fields=True)
    before = each_backend.backward(scene, 8, 3, outputs=("radiance",))["payload"]
    with pytest.raises(ValueError, match="orientation_phi_bins = 0 lies outside"):
        scene.set_instance_sif_source_fields(**dict(source_fields(len(CENTRES)), orientation_phi_bins=0))
    np.testing.assert_array_equal(each_backend.backward(scene, 8, 3, outputs=("radiance",))["payload"], before)
