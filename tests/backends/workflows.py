"""Every shared workflow behind one call signature on every backend, so that one test body serves them all.

A backend is a small class: how to make a scene manager and how to run each workflow on it. The signatures
are the CPU functions' (scene first, then their keyword names); each class maps them onto its own API. The
estimators below turn a backend's answers into `agreement.Estimate`s (mean and standard error per cell):
- backward images carry their own per-pixel standard error;
- forward tallies (fAPAR, radiation field, flux) come from replicate runs: photon i draws photon_stream(i) on
  every backend, so a run of j N photons holds the run of (j - 1) N, and j T(j N) - (j - 1) T((j - 1) N) is
  the estimate of photons (j - 1) N .. j N - 1 alone;
- element tracers return no error: the scenes hold replicate elements (equal copies far apart), whose spread
  is the error.

A backend joins every comparison in tests/backends/ by one entry in BACKENDS (its class below, with the same
methods). The microwave wavefront has no CPU twin and is not among them."""
import numpy as np

import vorn_gpu
from agreement import Estimate, from_replicates

STANDARD_ERROR = ("radiance", "standard_error")
REPLICATES = 8  # independent forward runs behind an estimate of forward tallies


class Embree:
    """The CPU backend (the reference the others are compared with)."""
    name = "embree"
    label = "Embree"  # the backend's name in its messages
    executor = "embree.cpu"  # the executors of its results' identity: <executor>.<workflow>
    brf_rays = "camera rays"  # the rays of brf() that periodic tiles must carry (refusals name them)
    flux_tallies = None  # the keys of flux(), when fewer than the CPU's
    leaf_media_rows = True  # forward_field(per_leaf=True) has a "leaf" row per medium after those per primitive
    brf_from_photons = False  # brf() renders backward views (True: it tallies the scattering of forward photons)
    # share of the samples of the heaviest runs (small periodic tiles) a test may give this backend, where its
    # power allows: the host-emulated OptiX device traces them several times slower than the CPU
    sample_share = 1
    # what one progress report adds: backward samples per pixel (a pass of the image), forward and flux photons
    # (a chunk of the workers); a workflow missing here takes no progress callable
    progress_steps = {"backward": 1, "photons": 1_000_000}
    process_suffix = "cpu"  # execute_*_process_cpu, solve_physiology_cpu, ...
    turbid_suffix = "embree"  # _execute_turbid_*_embree, _build_turbid_domains_embree, ...
    tracer = ()  # what the Turbid process functions take before the scene

    def __init__(self, request=None):
        pass

    def new_scene(self):
        return vorn_gpu.EmbreeSceneManager()

    def trace_closest(self, scene, origins, directions):
        return scene.trace_closest(origins, directions)

    def primitive_table(self, scene):
        """Every primitive's world corners, normal, area, material, instance and triangle (a built scene)."""
        return scene.primitive_geometry()

    def backward(self, scene, spp, max_depth, outputs=STANDARD_ERROR, max_output_order=0, progress=None):
        return vorn_gpu.simulate_cpu(scene, spp=spp, max_depth=max_depth, outputs=outputs,
                                     max_output_order=max_output_order, progress=progress)

    def brf(self, scene, directions, num_photons, max_depth=16, progress=None):
        return vorn_gpu.simulate_brf_cpu(scene, directions, num_photons, max_depth=max_depth, progress=progress)

    def photon_brf(self, scene, directions, num_photons, max_depth=16, progress=None, bands=1, prob_sun=1.0):
        """The BRF the forward photons' scattering events tally (`bands`, the scene's band count, shapes the
        result): the call's grid is one column over the scene's height."""
        layers = np.float32([scene.min_height() - 1.0, scene.max_height() + 1.0])
        views = np.asarray(directions, np.float32).ravel()
        return vorn_gpu.simulate_forward_cpu(scene, 1, 1, layer_heights=layers, num_photons=num_photons,
                                             num_bands=bands, brf_directions=views, num_brf_dirs=len(views) // 3,
                                             prob_sun=prob_sun, max_depth=max_depth, progress=progress)

    def forward_field(self, scene, nx, ny, layer_heights, num_photons, num_bands, **kw):
        return vorn_gpu.simulate_forward_cpu(scene, nx, ny, layer_heights=layer_heights, num_photons=num_photons,
                                             num_bands=num_bands, **kw)

    def flux(self, scene, nx, ny, num_photons, num_bands, **kw):
        return vorn_gpu.simulate_flux_cpu(scene, nx, ny, num_photons, num_bands, **kw)

    def element_irradiance(self, scene, band_type, n_samples, sun_irradiance=0.0, sky_diffuse_radiance=0.0,
                           sky_lw_radiance=0.0, sun_dir=(0.0, 0.0, 1.0), two_sided=True, sw_albedos=None):
        return vorn_gpu.run_energy_balance_cpu(
            scene, n_samples=n_samples, band_type=band_type, sun_irradiance=[sun_irradiance],
            sky_diffuse_radiance=[sky_diffuse_radiance], sky_lw_radiance=sky_lw_radiance, sun_dir_x=sun_dir[0],
            sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2], two_sided=two_sided, sw_albedos=sw_albedos)

    def element_irradiance_multiband(self, scene, n_bands, n_samples, sun_irradiance, sky_diffuse_radiance,
                                     sun_dir=(0.0, 0.0, 1.0), two_sided=True, envelope=False, **optics):
        """The payload of the many-band element tracer, or with `envelope` its whole result."""
        result = vorn_gpu.run_energy_balance_multiband_cpu(
            scene, n_bands, n_samples=n_samples, sun_irradiance=sun_irradiance,
            sky_diffuse_radiance=sky_diffuse_radiance, sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1],
            sun_dir_z=sun_dir[2], two_sided=two_sided, **optics)
        return result if envelope else result["payload"]

    def leaf_rrt(self, scene, envelope=False, **kw):
        """The payload of the Turbid leaf reverse ray tracer, or with `envelope` its whole result."""
        result = vorn_gpu.run_turbid_leaf_rrt_cpu(scene, **kw)
        return result if envelope else result["payload"]

    def lidar(self, scene, origins, directions, num_pulses, **kw):
        return vorn_gpu.simulate_lidar_cpu(scene, origins, directions, num_pulses, **kw)

    def process(self, function, scene, request):
        """A plant process: `function` is the name without its backend suffix."""
        return getattr(vorn_gpu, f"{function}_{self.process_suffix}")(scene, request)

    def build_turbid_domains(self, scene, batch):
        return vorn_gpu._build_turbid_domains_embree(scene, batch)

    def build_turbid_domain(self, scene, request, config):
        return vorn_gpu._build_turbid_domain_embree(scene, request, config)

    def extend_turbid_samples(self, scene, domain_id, config):
        return vorn_gpu._extend_turbid_samples_embree(scene, domain_id, config)

    def turbid(self, function, scene, *args):
        """A private Turbid function: `function` is the name between the underscore and the suffix."""
        return getattr(vorn_gpu, f"_{function}_{self.turbid_suffix}")(scene, *args)


class Vulkan:
    """The Vulkan backend on the first device (lavapipe here), under the tests' validation layer."""
    name = "vulkan"
    label = "Vulkan"
    executor = "vulkan.ray_query"
    brf_rays = "camera rays"
    flux_tallies = None
    leaf_media_rows = True
    brf_from_photons = False
    sample_share = 1
    progress_steps = {"photons": 2**21}  # one submission; its backward render reports nothing
    process_suffix = "vulkan"
    turbid_suffix = "vulkan"
    tracer = ()

    def __init__(self, request):
        self.context = request.getfixturevalue("context")
        self.trace_shader = request.getfixturevalue("trace_shader")
        self.sampling_program = str(request.getfixturevalue("shader_dir") / "turbid_sampling.spv")

    def new_scene(self):
        return vorn_gpu.VulkanSceneManager(self.context, self.trace_shader)

    def trace_closest(self, scene, origins, directions):
        return scene.trace_closest(origins, directions)

    def primitive_table(self, scene):
        return scene.primitive_geometry()

    def backward(self, scene, spp, max_depth, outputs=STANDARD_ERROR, max_output_order=0):
        return scene.simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs,
                                       max_output_order=max_output_order)

    def brf(self, scene, directions, num_photons, max_depth=16, progress=None):
        return scene.simulate_brf(directions, num_photons, max_depth=max_depth, progress=progress)

    def forward_field(self, scene, nx, ny, layer_heights, num_photons, num_bands, **kw):
        return scene.simulate_forward_radiation(nx, ny, layer_heights, num_photons, num_bands, **kw)

    def flux(self, scene, nx, ny, num_photons, num_bands, **kw):
        return scene.simulate_flux(nx, ny, num_photons, num_bands, **kw)

    def element_irradiance(self, scene, band_type, n_samples, sun_irradiance=0.0, sky_diffuse_radiance=0.0,
                           sky_lw_radiance=0.0, sun_dir=(0.0, 0.0, 1.0), two_sided=True, sw_albedos=None):
        albedos = np.zeros(0, np.float32) if sw_albedos is None else np.asarray(sw_albedos, np.float32)
        return scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                            sky_lw_radiance, *sun_dir, two_sided, albedos)

    def element_irradiance_multiband(self, scene, n_bands, n_samples, sun_irradiance, sky_diffuse_radiance,
                                     sun_dir=(0.0, 0.0, 1.0), two_sided=True, envelope=False, **optics):
        result = scene.run_energy_balance_multiband_gpu(
            n_bands, n_samples, np.asarray(sun_irradiance, np.float32), np.asarray(sky_diffuse_radiance, np.float32),
            *sun_dir, two_sided, **optics)
        return result if envelope else result["payload"]

    def leaf_rrt(self, scene, envelope=False, **kw):
        result = scene.run_turbid_leaf_rrt_gpu(**kw)
        return result if envelope else result["payload"]

    def lidar(self, scene, origins, directions, num_pulses, **kw):
        return scene.simulate_lidar(origins, directions, num_pulses, **kw)

    def process(self, function, scene, request):
        return getattr(vorn_gpu, f"{function}_{self.process_suffix}")(scene, request)

    def build_turbid_domains(self, scene, batch):
        return vorn_gpu._build_turbid_domains_vulkan(self.context, scene, self.sampling_program, batch)

    def build_turbid_domain(self, scene, request, config):
        return vorn_gpu._build_turbid_domain_vulkan(self.context, scene, self.sampling_program, request, config)

    def extend_turbid_samples(self, scene, domain_id, config):
        return vorn_gpu._extend_turbid_samples_vulkan(self.context, scene, self.sampling_program, domain_id, config)

    def turbid(self, function, scene, *args):
        return getattr(vorn_gpu, f"_{function}_{self.turbid_suffix}")(scene, *args)


class Optix:
    """The OptiX backend on its first device: the host-emulated device of the test builds (or an NVIDIA
    device). Its workflows are methods of one Simulator and take the scene first; the scene is built with the
    per-primitive and instance tables that its element, Turbid leaf and resident paths read."""
    name = "optix"
    label = "OptiX"
    executor = "optix.cuda"
    brf_rays = "BRF view rays"
    process_suffix = "optix"
    turbid_suffix = "optix"
    # the processes that run on no scene take the simulator alone
    SCENELESS_PROCESSES = ("solve_physiology", "execute_photosynthesis_process_static", "finalize_sif_process",
                           "assemble_sif_source")
    # Its flux returns the four flux grids alone; its forward leaf tally has one row per primitive, none per
    # optical turbid medium.
    flux_tallies = ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse")
    leaf_media_rows = False
    brf_from_photons = True
    sample_share = 0.25
    progress_steps = {"backward": 16, "photons": 2**21}  # one launch each

    def __init__(self, request):
        self.context, self.simulator = request.getfixturevalue("optix_simulator")
        self.tracer = (self.simulator,)
        self.sampling_program = str(request.getfixturevalue("optix_ptx_dir") / "turbid_sampling.ptx")

    def new_scene(self):
        scene = vorn_gpu.SceneManager(self.context)
        scene.set_populate_primitive_soa(True)
        return scene

    # It answers no closest-hit queries (no trace_closest) and reports these columns of the primitive table.
    def primitive_table(self, scene):
        return {"normals": scene.get_primitive_normals(), "areas": scene.get_primitive_areas(),
                "material_ids": scene.get_primitive_mat_ids()}

    def backward(self, scene, spp, max_depth, outputs=STANDARD_ERROR, max_output_order=0, progress=None):
        return self.simulator.simulate(scene, spp=spp, max_depth=max_depth, outputs=outputs,
                                       max_output_order=max_output_order, progress=progress)

    def brf(self, scene, directions, num_photons, max_depth=16, progress=None, bands=1):
        """Its BRF workflow is the forward photons' (photon_brf)."""
        return self.photon_brf(scene, directions, num_photons, max_depth, progress, bands)

    def photon_brf(self, scene, directions, num_photons, max_depth=16, progress=None, bands=1, prob_sun=1.0):
        layers = np.float32([scene.min_height() - 1.0, scene.max_height() + 1.0])
        views = np.asarray(directions, np.float32).ravel()
        return self.simulator.simulate_forward(scene, 1, 1, layers, num_photons, bands, brf_directions=views,
                                               num_brf_dirs=len(views) // 3, prob_sun=prob_sun, max_depth=max_depth,
                                               progress=progress)

    def forward_field(self, scene, nx, ny, layer_heights, num_photons, num_bands, **kw):
        # the tallies the CPU returns with optical turbid media in the scene are requested
        kw = {"decompose": True, "track_incident": True, **kw}
        return self.simulator.simulate_forward(scene, nx, ny, layer_heights, num_photons, num_bands, **kw)

    def flux(self, scene, nx, ny, num_photons, num_bands, **kw):
        return self.simulator.simulate_flux(scene, nx, ny, num_photons, num_bands, **kw)

    def element_irradiance(self, scene, band_type, n_samples, sun_irradiance=0.0, sky_diffuse_radiance=0.0,
                           sky_lw_radiance=0.0, sun_dir=(0.0, 0.0, 1.0), two_sided=True, sw_albedos=None):
        return self.simulator.run_energy_balance(
            scene, band_type=band_type, n_samples=n_samples, sun_irradiance=sun_irradiance,
            sky_diffuse_radiance=sky_diffuse_radiance, sky_lw_radiance=sky_lw_radiance, sun_dir_x=sun_dir[0],
            sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2], two_sided=two_sided, sw_albedos=sw_albedos)

    def element_irradiance_multiband(self, scene, n_bands, n_samples, sun_irradiance, sky_diffuse_radiance,
                                     sun_dir=(0.0, 0.0, 1.0), two_sided=True, envelope=False, **optics):
        # per-primitive optics go flat, band-major
        flat = ("sw_albedos", "sw_reflectance", "sw_back_reflectance", "sw_transmittance")
        optics = {k: np.asarray(v, np.float32).ravel() if k in flat and v is not None else v for k, v in optics.items()}
        result = self.simulator.run_energy_balance_multiband(
            scene, n_bands, n_samples=n_samples, sun_irradiance=np.asarray(sun_irradiance, np.float32),
            sky_diffuse_radiance=np.asarray(sky_diffuse_radiance, np.float32), sun_dir_x=sun_dir[0],
            sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2], two_sided=two_sided, **optics)
        return result if envelope else result["payload"]

    def leaf_rrt(self, scene, envelope=False, **kw):
        # medium optics are (media, bands)
        for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
            if key in kw:
                kw[key] = np.asarray(kw[key], np.float32).reshape(-1, kw["n_bands"])
        result = self.simulator.run_turbid_leaf_rrt(scene, **kw)
        return result if envelope else result["payload"]

    def lidar(self, scene, origins, directions, num_pulses, **kw):
        return self.simulator.simulate_lidar(scene, origins, directions, num_pulses, **kw)

    def process(self, function, scene, request):
        run = getattr(vorn_gpu, f"{function}_{self.process_suffix}")
        if function in self.SCENELESS_PROCESSES:
            return run(self.simulator, request)
        return run(self.simulator, scene, request)

    def build_turbid_domains(self, scene, batch):
        return vorn_gpu._build_turbid_domains_optix(self.context, scene, self.sampling_program, batch)

    def build_turbid_domain(self, scene, request, config):
        return vorn_gpu._build_turbid_domain_optix(self.context, scene, self.sampling_program, request, config)

    def extend_turbid_samples(self, scene, domain_id, config):
        return vorn_gpu._extend_turbid_samples_optix(self.context, scene, self.sampling_program, domain_id, config)

    def turbid(self, function, scene, *args):
        # the processes and the joint solve trace, with the simulator
        leading = self.tracer if function.startswith("execute_") else ()
        return getattr(vorn_gpu, f"_{function}_{self.turbid_suffix}")(*leading, scene, *args)


# name -> class; every backend but the reference is compared with the reference
BACKENDS = {"embree": Embree, "vulkan": Vulkan, "optix": Optix}
REFERENCE = "embree"
COMPARED = tuple(name for name in BACKENDS if name != REFERENCE)
DEVICES = COMPARED  # the backends with device-resident Turbid tables


def identity(backend, workflow):
    """The `_execution` of `backend`'s native `workflow`."""
    return {"backend": backend.name, "workflow": workflow, "executor": f"{backend.executor}.{workflow}", "native": True}


def open_backend(name, request):
    """The backend `name`, its fixtures taken from the test's `request`."""
    return BACKENDS[name](request)


# ---------------------------------------------------------------------------------------------------------
# estimators: one backend's answer with its standard error


def backward_estimate(backend, scene, spp, max_depth, band=None):
    """The backward image (H, W, B), or one band of it, with its per-pixel standard error."""
    result = backend.backward(scene, spp, max_depth)
    image, error = result["payload"], result["standard_error"]
    if band is not None:
        image, error = image[..., band], error[..., band]
    return Estimate(image, error, spp - 1)


def brf_estimate(backend, scene, directions, num_photons, max_depth, footprint, plane, camera_height, bands,
                 photons=False):
    """The BRF of every direction (directions x bands), with its standard error.

    The CPU and Vulkan BRF of a direction is the mean of a backward render of 32 x 32 pixels (num_photons /
    1024 / directions samples each, 16 to 4096) from a camera that looks down along the direction onto the
    footprint of the measurement plane at `plane`, from above the scene and the caller's camera at
    `camera_height`, times the projected footprint: rendering that view again gives the error. With
    `photons`, the BRF of forward photons from the sun and the sky (`bands` the scene's band count), from
    replicate runs of num_photons / (4 REPLICATES) photons each: the backends trace the same streams of
    photons, whose tallies differ by float rounding only, and those are enough to tell a 5 % bias."""
    if photons:
        def run(n):
            return {"brf": backend.photon_brf(scene, directions, n, max_depth, bands=bands, prob_sun=0.6)["brf"]}
        return forward_estimates(run, num_photons // (4 * REPLICATES), REPLICATES, ["brf"])["brf"]
    brf = backend.brf(scene, directions, num_photons, max_depth=max_depth)["brf"].astype(np.float64)
    views = directions.reshape(-1, 3)
    spp = int(np.clip(num_photons // (1024 * len(views)), 16, 4096))
    errors = []
    for k, direction in enumerate(views):
        f = np.float32
        span = max(f(1), f(scene.max_height()) - f(scene.min_height()) + f(1))
        distance = max(span, abs(f(camera_height) - f(plane)))
        u = direction * (f(1) / np.sqrt(np.dot(direction, direction)))
        reach = distance / u[2]
        w, h = (f(x) for x in footprint)
        matrix = np.array([[1, 0, u[0], u[0] * reach + w / f(2)], [0, 1, u[1], u[1] * reach + h / f(2)],
                           [0, 0, u[2], u[2] * reach + f(plane)], [0, 0, 0, 1]], np.float32)
        scene.set_sensor(0, 32, 32, w, h, matrix.reshape(16))
        image = backend.backward(scene, spp, max_depth)
        factor = w * h * u[2]
        # the BRF is its view's image mean times the projected footprint
        np.testing.assert_allclose(brf[k], image["payload"].mean(axis=(0, 1)) * factor, rtol=1e-5)
        errors.append(factor * np.sqrt((image["standard_error"].astype(np.float64) ** 2).sum(axis=(0, 1))) / 1024)
    return Estimate(brf, np.array(errors), spp - 1)


def replicates(run, num_photons, count):
    """`count` independent forward estimates of `num_photons` photons each (see the module text): a list of
    dicts of float64 arrays, the identity left out."""
    previous, out = None, []
    for j in range(1, count + 1):
        current = {k: np.asarray(v, np.float64) for k, v in run(j * num_photons).items() if k != "_execution"}
        out.append({k: j * v - (j - 1) * previous[k] if previous else v for k, v in current.items()})
        previous = current
    return out


def forward_estimates(run, num_photons, count, keys):
    """Estimates of the forward tallies `keys` from `count` replicates of `num_photons` photons."""
    rows = replicates(run, num_photons, count)
    return {k: from_replicates([r[k] for r in rows]) for k in keys}


def stack(estimates):
    """One Estimate of several, flattened and joined (the smallest degrees of freedom)."""
    rows = None
    if all(e.rows is not None for e in estimates):
        rows = np.concatenate([e.rows for e in estimates], axis=1)
    return Estimate(np.concatenate([e.mean.ravel() for e in estimates]),
                    np.concatenate([e.se.ravel() for e in estimates]), min(e.df for e in estimates), rows)


def image_mean(estimate):
    """The mean over the pixels of an image estimate (H, W, ...), with its error (independent pixels)."""
    pixels = estimate.mean.shape[0] * estimate.mean.shape[1]
    return Estimate(estimate.mean.mean(axis=(0, 1)), np.sqrt((estimate.se**2).sum(axis=(0, 1))) / pixels,
                    estimate.df)
