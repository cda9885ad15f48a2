"""VORN - multi-backend 3D Radiative Transfer Model.

Type stub of the extension module ``vorn_gpu``: every public class, method and function with the meaning,
units, shapes and dtypes of its arguments and results. The user guide is docs/ of the source tree.

Units used throughout:
    length                     m (every coordinate, size, range and height of a scene)
    wavelength                 nm
    temperature                K
    spectral irradiance        W m-2 nm-1 (sun); any consistent unit works, results carry the same unit
    spectral radiance          W m-2 sr-1 nm-1 (images, sky, thermal emission)
    angles                     degrees where an argument says so (sensor field of view), radians where it
                               ends in _rad; directions are 3-vectors with z pointing up
Arrays: arguments typed ``ArrayLike`` accept any array-like and are converted (cast and copied where needed)
to C-contiguous float32 or int32 arrays; results are new numpy arrays owned by the caller.
Backends: ``EmbreeSceneManager`` with the ``*_cpu`` functions runs everything on the CPU; the Vulkan
classes describe scenes and answer ray queries; of the OptiX backend, the context, the device query and
the scene description of ``SceneManager``, which needs an NVIDIA driver to be constructed.
"""

from collections.abc import Callable, Iterable
from typing import NotRequired, TypedDict, overload

import numpy
from numpy.typing import ArrayLike, NDArray

_F32 = NDArray[numpy.float32]
_I32 = NDArray[numpy.int32]
_U8 = NDArray[numpy.uint8]
_U32 = NDArray[numpy.uint32]
# Called as progress(completed, total, elapsed_ms) on the calling thread between units of work; its
# return value is ignored and an exception it raises ends the workflow and reaches the caller. While it
# runs, the workflow's simulator and scene manager are busy: a workflow on either raises RuntimeError
# "... is busy: a workflow is running on it ...", an edit of the scene RuntimeError too.
_Progress = Callable[[int, int, float], object] | None

# ---- result records ------------------------------------------------------------------------------------

class _Execution(TypedDict):
    """Which code produced a result."""

    backend: str  # "embree", "vulkan" or "optix"
    workflow: str  # e.g. "optical_backward", "optical_forward", "optical_brf", "lidar_waveform"
    executor: str  # backend.technology.step, e.g. "embree.cpu.optical_backward"
    native: bool

class _EventAov(TypedDict):
    """Radiance split by the event that contributed it; each (height, width, n_bands) float32."""

    surface: _F32  # sunlight scattered at surfaces
    medium: _F32  # sunlight scattered inside optical turbid media
    environment: _F32  # sky and sun disk reached along the path
    emission: _F32  # thermal and SIF emission

class _BackwardResult(TypedDict):
    payload: _F32
    """Radiance image, float32 (height, width, n_bands), W m-2 sr-1 nm-1 (the units of the spectral table).
    Row 0 is the camera's -y side: flip rows (image[::-1]) to show +y up."""
    standard_error: NotRequired[_F32]
    """Standard error of each pixel's mean radiance, same shape; present when requested."""
    event_aov: NotRequired[_EventAov]
    scattering_order: NotRequired[_F32]
    """float32 (max_output_order + 2, height, width, n_bands): radiance by number of interactions, slot 0
    seen without interaction, the last slot all higher orders; present when requested."""
    _execution: _Execution

class _BrfResult(TypedDict):
    brf: _F32
    """float32 (n_directions, n_bands): mean radiance leaving the footprint towards each direction times the
    footprint area W x H (m2) times the cosine of the view zenith. Reflectance factor =
    pi * brf / (E_down * W * H * cos(view zenith)), E_down the downwelling irradiance on the plane."""
    _execution: _Execution

class _ForwardResult(TypedDict):
    grid: _F32
    """float32 (n_layers, ny, nx, num_bands): power absorbed per cell (irradiance units x m2), terrain
    instance excluded. Divide by the incident power E_down * X * Y to get the fAPAR of each cell."""
    leaf: NotRequired[_F32]
    """float32 (n_primitives [+ n_media], num_bands): power absorbed per triangle (global primitive id),
    followed by one row per optical turbid medium when the scene has media; with per_leaf only."""
    brf: NotRequired[_F32]
    """float32 (num_brf_dirs, num_bands): radiance x tile area x cos(view zenith) towards each BRF direction,
    same normalisation as simulate_brf_cpu; present when num_brf_dirs >= 1."""
    albedo: NotRequired[_F32]
    """float32 (num_bands,): power leaving upwards; albedo = albedo / incident power. With BRF directions."""
    terrain: NotRequired[_F32]
    """float32 (num_bands,): power absorbed by the terrain instance; when terrain_instance_id >= 0."""
    escaped: NotRequired[_F32]
    """float32 (num_bands,): power that left the scene; scenes with optical turbid media only."""
    incident: NotRequired[_F32]
    """float32 (num_bands,): power emitted by the photon source; scenes with optical turbid media only."""
    grid_direct: NotRequired[_F32]
    """As grid, sun photons only; scenes with optical turbid media only."""
    grid_diffuse: NotRequired[_F32]
    """As grid, sky photons only; scenes with optical turbid media only."""
    _execution: _Execution

class _FluxResult(TypedDict):
    downwelling: _F32
    """float32 (ny, nx, num_bands): photon power arriving at surfaces and leaf collisions in each column."""
    upwelling: _F32
    """float32 (ny, nx, num_bands): photon power leaving each column towards another column or the sky."""
    downwelling_direct: NotRequired[_F32]
    """As downwelling, sun photons only; with decompose=True."""
    downwelling_diffuse: NotRequired[_F32]
    """As downwelling, sky photons only; with decompose=True."""
    grid: NotRequired[_F32]
    """float32 (ny, nx, num_bands): power absorbed per column; scenes with optical turbid media only (as are
    the keys below)."""
    leaf: NotRequired[_F32]
    """float32 (n_primitives + n_media, num_bands): power absorbed per triangle, then per medium."""
    terrain: NotRequired[_F32]
    """float32 (num_bands,): power absorbed by instance 0."""
    escaped: NotRequired[_F32]
    incident: NotRequired[_F32]
    grid_direct: NotRequired[_F32]
    grid_diffuse: NotRequired[_F32]
    _execution: _Execution

class _RadiationFieldEnvelope(TypedDict):
    payload: tuple[_F32, _F32, _F32]
    """(top, bottom, sunlit_fraction): irradiance on the top and bottom face of every triangle, float32
    (n_bands, n_primitives) each, in the units of the given spectra (W m-2 nm-1 for W m-2 sr-1 nm-1 sky
    radiance); bottom is zero without two_sided; sunlit_fraction float32 (n_primitives,) in [0, 1]."""
    _execution: _Execution

class _TurbidLeafEnvelope(TypedDict):
    payload: tuple[_F32, _F32, _F32, _F32, _F32]
    """(top, bottom, direct_top, direct_bottom, sunlit_probability): total irradiance on the face along the
    sample normal and on the opposite face, the direct solar part of each, float32 (n_bands, n_samples);
    sunlit_probability float32 (n_samples,)."""
    _execution: _Execution

class _LidarResult(TypedDict):
    waveform: _F32
    """float32 (num_pulses, num_bins, num_wavelengths): received energy per range bin after convolution with
    the pulse shape, in units of pulse_energy; bin k covers ranges [min_range + k*dr, min_range + (k+1)*dr)
    with dr = range_resolution, so its centre is at min_range + (k + 0.5)*dr. Zero in direct mode."""
    points: _F32
    """float32 (num_returns, 8): one row per return: x, y, z (m), intensity (received energy, summed over
    wavelengths in waveform mode), return number (1-based), number of returns of its pulse, range (m),
    pulse index. (0, 8) when there is no return."""
    num_bins: int
    """trunc((max_range - min_range) / range_resolution) + 1"""
    num_returns: int
    _execution: _Execution

class _MediumDict(TypedDict):
    leaf_area_density: float  # one-sided leaf area per volume, m2 m-3
    leaf_characteristic_length: float  # leaf size for the hotspot correlation, m
    leaf_angle_type: int  # 0 spherical, 1 planophile, 2 erectophile, 3 plagiophile, 4 extremophile, 5 uniform
    orientation: int  # 1: medium behind the boundary faces (inside an outward-facing mesh), -1: in front
    material_id: int  # the last material mapped to this medium (its leaf optics), -1 when none
    projection_g: list[float]  # G(theta) at 0, 1, ..., 90 degrees (91 values)

class _FreePathDict(TypedDict):
    distance: float  # sampled free path, m (3.4028234663852886e+38 when nothing attenuates)
    sigma_total: float  # summed extinction of the active media along the direction, m-1
    selected_slot: int  # position in active_medium_ids of the medium that stops the path, -1 for none
    medium_id: int  # that medium's id, -1 for none

class _SensorConfigDict(TypedDict):
    type: int
    width: int
    height: int
    ortho_width: float
    ortho_height: float
    fov: float  # radians (set_sensor takes degrees)
    projection_type: int
    camera_to_world: _F32  # (16,) row-major 4x4

class _PrimitiveGeometry(TypedDict):
    vertices: _F32  # (n_primitives, 3, 3) world-space corners, m
    normals: _F32  # (n_primitives, 3) unit normals
    areas: _F32  # (n_primitives,) m2
    material_ids: _I32  # (n_primitives,)
    instance_ids: _I32  # (n_primitives,)
    primitive_ids: _I32  # (n_primitives,) triangle index within its mesh

class _TraceResult(TypedDict):
    t: _F32  # (N,) hit distance along the (unit) direction, m
    instance_id: _I32  # (N,) -1 on a miss
    primitive_id: _I32  # (N,) triangle within its mesh, -1 on a miss
    global_primitive_id: _I32  # (N,) index into the per-primitive arrays, -1 on a miss
    hit: NDArray[numpy.bool_]  # (N,)
    is_back_face: NDArray[numpy.bool_]  # (N,) the ray hit the side opposite the triangle normal
    normal: _F32  # (N, 3) interpolated vertex normal (without them the face's), on geometric_normal's side
    geometric_normal: _F32  # (N, 3) face normal, turned towards the incoming ray
    material_id: _I32  # (N,)

class _Mesh(TypedDict):
    vertices: _F32  # (n, 3) positions, m
    normals: _F32  # (n, 3) unit vertex normals
    indices: _I32  # (m, 3) counter-clockwise seen from the side the normals point to

class _VulkanDevice(TypedDict):
    device_index: int  # value for VulkanContext(device=...), -1 when incompatible
    physical_index: int
    name: str
    vendor_id: int
    device_id: int
    device_type: int  # 0 other, 1 integrated GPU, 2 discrete GPU, 3 virtual GPU, 4 CPU
    is_discrete: bool
    api_version: int  # Vulkan packed version
    device_local_memory_mb: int
    has_compute_queue: bool
    has_acceleration_structure: bool
    has_ray_query: bool
    has_buffer_device_address: bool
    compatible: bool
    unavailable_reason: str  # empty when compatible

# ---- plant-process requests and payloads ---------------------------------------------------------------
# Units: temperatures K, vapour pressures and vpd Pa, air pressure kPa, wind m s-1, leaf width m, APAR and
# net assimilation umol m-2 s-1, CO2 and intercellular CO2 umol mol-1, stomatal conductance mol m-2 s-1,
# energy fluxes W m-2, wavelengths nm. n = elements, b = bands, m = materials.

class _PhysiologyRequest(TypedDict):
    apar: ArrayLike  # (n, b) umol m-2 s-1 absorbed PAR per band, all faces; an element's APAR is the sum over its bands
    temperature: ArrayLike  # (n,) K leaf temperature (the start of the solve with dynamic_energy_balance)
    co2: ArrayLike  # (n,) umol mol-1 ambient CO2
    relative_humidity: ArrayLike  # (n,) 0 to 1, at the leaf surface
    vpd: NotRequired[ArrayLike]  # (n,) Pa vapour-pressure deficit, not used: 0 when left out, else checked >= 0
    pressure: ArrayLike  # (n,) kPa air pressure (101.325 at sea level)
    wind: ArrayLike  # (n,) m s-1 wind speed at the leaf
    vcmax25: ArrayLike  # (n,) umol m-2 s-1 Rubisco capacity at 25 C
    jmax25: ArrayLike  # (n,) umol m-2 s-1 electron transport capacity at 25 C (1.3 to 2.2 x vcmax25)
    rd25: ArrayLike  # (n,) umol m-2 s-1 day respiration at 25 C
    ball_berry_slope: ArrayLike  # (n,) dimensionless
    ball_berry_intercept: ArrayLike  # (n,) mol m-2 s-1 stomatal conductance of one face at zero assimilation
    quantum_yield: ArrayLike  # (n,) fluorescence yield scale in [0, 0.6): 0.03 gives the model leaf, 0 turns it off
    max_iterations: int  # of the ci iteration and of the leaf temperature Newton
    tolerance: float  # umol mol-1 for ci, K for the leaf temperature
    dynamic_energy_balance: NotRequired[bool]  # also solve the leaf energy balance (False when left out)
    absorbed_shortwave: NotRequired[ArrayLike]  # (n,) W m-2 absorbed shortwave (PAR and NIR), all faces; with dynamic_energy_balance
    absorbed_longwave: NotRequired[ArrayLike]  # (n,) W m-2 absorbed longwave, all faces; with dynamic_energy_balance
    air_temperature: NotRequired[ArrayLike]  # (n,) K; with dynamic_energy_balance
    vapor_pressure: NotRequired[ArrayLike]  # (n,) Pa of the ambient air; with dynamic_energy_balance
    emissivity: NotRequired[ArrayLike]  # (n,) (0, 1]; with dynamic_energy_balance
    sidedness: NotRequired[ArrayLike]  # (n,) faces that emit and exchange sensible heat, 2 for a leaf; with dynamic_energy_balance
    leaf_width: NotRequired[ArrayLike]  # (n,) m, sets the boundary layer; with dynamic_energy_balance
    stomata_sides: NotRequired[ArrayLike]  # (n,) faces with stomata, 1 or 2; with dynamic_energy_balance

class _PhysiologyPayload(TypedDict):
    an: _F32  # net assimilation
    gs: _F32  # stomatal conductance
    ci: _F32  # intercellular CO2
    phi_f: _F32  # fluorescence yield
    converged: _U8
    temperature: NotRequired[_F32]  # with dynamic_energy_balance (as the three below)
    net_radiation: NotRequired[_F32]
    sensible_heat: NotRequired[_F32]
    latent_heat: NotRequired[_F32]

class _PhotosynthesisStaticRequest(TypedDict):
    absorbed_top: ArrayLike  # (n, b) W m-2 per band absorbed through the top face
    absorbed_bottom: ArrayLike  # (n, b) W m-2 per band absorbed through the bottom face
    absorbed_direct: ArrayLike  # (n, b) W m-2 per band from the direct sun, per m2 of the sunlit part
    wavelengths: ArrayLike  # (b,) nm band centres; bands from 400 to 700 nm count as PAR
    sunlit_fraction: ArrayLike  # (n,) 0 to 1
    material_ids: ArrayLike  # (n,) int32, -1 for no leaf material
    material_active: ArrayLike  # (m,) uint8 0/1
    material_fluorescent: ArrayLike  # (m,) uint8 0/1
    temperature_sunlit: ArrayLike  # (n,) K leaf temperature of the sunlit part
    temperature_shaded: ArrayLike  # (n,) K leaf temperature of the shaded part
    vcmax25: ArrayLike  # (m,) umol m-2 s-1 at 25 C
    jmax25: ArrayLike  # (m,) umol m-2 s-1 at 25 C
    rd25: ArrayLike  # (m,) umol m-2 s-1 at 25 C
    ball_berry_slope: ArrayLike  # (m,) dimensionless
    ball_berry_intercept: ArrayLike  # (m,) mol m-2 s-1
    quantum_yield: ArrayLike  # (m,) fluorescence yield scale in [0, 0.6)
    co2: float  # umol mol-1
    relative_humidity: float  # 0 to 1, at the leaf surface
    max_iterations: int  # of the ci iteration
    tolerance: float  # umol mol-1

class _PhotosynthesisStaticPayload(TypedDict):
    temperature: _F32
    an: _F32
    gs: _F32
    phi_f: _F32
    apar: _F32  # total APAR (top + bottom, 400-700 nm)
    temperature_sunlit: _F32
    temperature_shaded: _F32
    sunlit_fraction: _F32
    apar_sunlit: _F32
    apar_shaded: _F32
    an_sunlit: _F32
    an_shaded: _F32
    active_mask: _U8
    converged: _U8

class _PhotosynthesisDynamicRequest(TypedDict):
    active: ArrayLike  # (n,) uint8 0/1, the elements to solve; n = the scene's n_primitives()
    fluorescent: ArrayLike  # (n,) uint8 0/1
    apar: ArrayLike  # (n,) umol m-2 s-1 absorbed PAR, all faces
    absorbed_shortwave: ArrayLike  # (n,) W m-2 absorbed shortwave (PAR and NIR), all faces
    initial_temperature: ArrayLike  # (n,) K; an inactive element keeps it and emits at it
    emissivity: ArrayLike  # (n,) [0, 1]; installed as the scene's per-primitive emissivities
    sidedness: ArrayLike  # (n,) 1 to 2 faces that emit and exchange sensible heat
    leaf_width: ArrayLike  # (n,) m
    stomata_sides: ArrayLike  # (n,) faces with stomata, 1 or 2
    vcmax25: ArrayLike  # (n,) umol m-2 s-1 at 25 C
    jmax25: ArrayLike  # (n,) umol m-2 s-1 at 25 C
    rd25: ArrayLike  # (n,) umol m-2 s-1 at 25 C
    ball_berry_slope: ArrayLike  # (n,) dimensionless
    ball_berry_intercept: ArrayLike  # (n,) mol m-2 s-1
    quantum_yield: ArrayLike  # (n,) fluorescence yield scale in [0, 0.6)
    conditional: NotRequired[bool]  # also solve the sunlit and the shaded part of each element (False when left out)
    sunlit_fraction: NotRequired[ArrayLike]  # (n,) 0 to 1; with conditional
    apar_sunlit: NotRequired[ArrayLike]  # (n,) umol m-2 s-1 per m2 of the sunlit part; with conditional
    apar_shaded: NotRequired[ArrayLike]  # (n,) umol m-2 s-1 per m2 of the shaded part; with conditional
    shortwave_sunlit: NotRequired[ArrayLike]  # (n,) W m-2 per m2 of the sunlit part; with conditional
    shortwave_shaded: NotRequired[ArrayLike]  # (n,) W m-2 per m2 of the shaded part; with conditional
    co2: float  # umol mol-1
    relative_humidity: float  # 0 to 1, at the leaf surface
    air_temperature: float  # K
    vapor_pressure: float  # Pa, of the air around the leaves
    pressure: float  # kPa
    wind: float  # m s-1
    sky_lw_radiance: float  # W m-2 sr-1; an open horizontal face receives pi times it
    n_samples: int  # rays per element and face in each longwave transport
    max_iterations: int  # outer fixed-point iterations
    convergence_tolerance: float  # K
    damping: float  # (0, 1]
    physiology_max_iterations: int  # of the inner leaf solves
    physiology_tolerance: float  # K (umol mol-1 for ci) of the inner leaf solves

class _PhotosynthesisDynamicPayload(TypedDict):
    temperature: _F32
    an: _F32
    gs: _F32
    ci: _F32
    phi_f: _F32
    apar: _F32
    temperature_sunlit: _F32
    temperature_shaded: _F32
    sunlit_fraction: _F32
    apar_sunlit: _F32
    apar_shaded: _F32
    an_sunlit: _F32
    an_shaded: _F32
    absorbed_longwave_top: _F32
    absorbed_longwave_bottom: _F32
    absorbed_longwave: _F32
    emitted_longwave: _F32
    net_radiation: _F32
    sensible_heat: _F32
    latent_heat: _F32
    active_mask: _U8
    element_converged: _U8  # leaf solve converged and the final damped move below convergence_tolerance
    iterations: int
    converged: bool  # every active element converged (see docs/plant-processes.md on Monte Carlo noise)
    final_max_temperature_change: float  # K, damping x the largest move of the final pass

class _EnergyBalanceRequest(TypedDict):
    primitive_material_ids: ArrayLike  # (n_primitives,) int32 index into the material tables below
    material_active: ArrayLike  # (m,) uint8 0/1
    material_initial_temperature: ArrayLike  # (m,) K
    material_emissivity: ArrayLike  # (m,) [0, 1]; installed as the scene's per-primitive emissivities
    material_sidedness: ArrayLike  # (m,) 1 to 2
    material_sensible_derivative: ArrayLike  # (m,) W m-2 K-1 per m2 of leaf, all faces
    material_latent_coefficient: ArrayLike  # (m,) W m-2 Pa-1 per m2 of leaf, all faces
    material_ground_heat: ArrayLike  # (m,) W m-2, taken out of the balance
    material_sw_albedo: NotRequired[ArrayLike]  # (m,) 0 to 1; for the traced shortwave (0 when left out)
    absorbed_shortwave_top: NotRequired[ArrayLike]  # (n,) W m-2 through the top face; with precomputed_shortwave
    absorbed_shortwave_bottom: NotRequired[ArrayLike]  # (n,) W m-2 through the bottom face; with precomputed_shortwave
    precomputed_shortwave: bool  # take the two arrays above instead of tracing the shortwave
    air_temperature: float  # K
    vapor_pressure: float  # Pa, 0 for dry air
    sky_lw_radiance: float  # W m-2 sr-1
    sw_direct: NotRequired[float]  # W m-2 on a plane normal to the sun; for the traced shortwave (0 when left out)
    sw_diffuse_radiance: NotRequired[float]  # W m-2 sr-1; for the traced shortwave (0 when left out)
    sun_dir_x: NotRequired[float]  # towards the sun, normalised here; for the traced shortwave
    sun_dir_y: NotRequired[float]
    sun_dir_z: NotRequired[float]  # 1 when left out
    n_samples: int  # rays per element and face
    max_iterations: int  # outer fixed-point iterations
    convergence_tolerance: float  # K
    damping: float  # (0, 1]
    newton_max_iterations: int
    newton_tolerance: float  # K

class _HistoryEntry(TypedDict):
    iteration: int
    max_dT: float

class _EnergyBalancePayload(TypedDict):
    temperature: _F32
    absorbed_shortwave_top: _F32
    absorbed_shortwave_bottom: _F32
    absorbed_shortwave: _F32
    absorbed_longwave_top: _F32
    absorbed_longwave_bottom: _F32
    absorbed_longwave: _F32
    emitted_longwave: _F32
    net_radiation: _F32
    sensible_heat: _F32
    latent_heat: _F32
    ground_heat: _F32
    active_mask: _U8
    element_converged: _U8  # Newton converged and the final damped move below convergence_tolerance
    iterations: int
    converged: bool  # every active element converged (see docs/plant-processes.md on Monte Carlo noise)
    final_max_temperature_change: float  # K, damping x the largest move of the final pass
    history: list[_HistoryEntry]

class _SifFinalizeRequest(TypedDict):
    absorbed_top: ArrayLike  # (n, b)
    absorbed_bottom: ArrayLike  # (n, b)
    material_ids: ArrayLike  # (n,) int32, -1 for none
    material_phi_f: ArrayLike  # (m,) fluorescence yield per material, 0 to 1
    selected_band_indices: ArrayLike  # (s,) int32, strictly increasing, in [0, b)
    element_phi_f: NotRequired[ArrayLike | None]  # (n,) replaces the material yields when given

class _SifFinalizePayload(TypedDict):
    phi_f: _F32  # (n,)
    absorbed_top: _F32  # (n, s) the selected bands
    absorbed_bottom: _F32  # (n, s)

class _SifSourceRequest(TypedDict):
    positions: ArrayLike  # (n_samples, 3)
    normals: ArrayLike  # (n_samples, 3)
    instance_ids: ArrayLike  # (n_samples,) int32
    grid_dims: ArrayLike  # (n_instances, 3) int32 cells along x, y, z
    source: ArrayLike  # (n_bands, n_samples) SIF source per sample, band-major
    direct_source: ArrayLike  # (n_bands, n_samples) part due to direct sun
    bounds_min: ArrayLike  # (n_instances, 3)
    bounds_max: ArrayLike  # (n_instances, 3)
    cell_stride: int  # cells reserved per instance, >= nx * ny * nz
    theta_bins: int
    phi_bins: int

class _SifSourcePayload(TypedDict):
    spatial_field: _F32  # n_instances * cell_stride * n_bands
    orientation_field: _F32  # n_instances * theta_bins * phi_bins * n_bands
    joint_field: _F32  # n_instances * cell_stride * bins * n_bands
    direct_joint_field: _F32
    spatial_counts: _U32
    orientation_counts: _U32
    joint_counts: _U32

class _PhysiologyEnvelope(TypedDict):
    payload: _PhysiologyPayload
    _execution: _Execution

class _PhotosynthesisStaticEnvelope(TypedDict):
    payload: _PhotosynthesisStaticPayload
    _execution: _Execution

class _PhotosynthesisDynamicEnvelope(TypedDict):
    payload: _PhotosynthesisDynamicPayload
    _execution: _Execution

class _EnergyBalanceEnvelope(TypedDict):
    payload: _EnergyBalancePayload
    _execution: _Execution

class _SifFinalizeEnvelope(TypedDict):
    payload: _SifFinalizePayload
    _execution: _Execution

class _SifSourceEnvelope(TypedDict):
    payload: _SifSourcePayload
    _execution: _Execution

# ---- module attributes ---------------------------------------------------------------------------------

__version__: str
HAS_VULKAN: bool
HAS_OPTIX: bool
HAS_EMBREE: bool
TURBID_MAX_SAMPLE_BUDGET: int

# ---- procedural meshes ---------------------------------------------------------------------------------

def make_ground_plane(half_w: float = 50, half_h: float = 50, material_id: int = 0, max_tri_edge: float = 100) -> _Mesh:
    """Flat rectangle at z = 0 centred on the origin: x in [-half_w, half_w], y in [-half_h, half_h] (m),
    split into cells of at most max_tri_edge (m) per side, two triangles per cell, normals +z.
    material_id is accepted and ignored: pass the material to add_mesh. Place it with add_instance: a
    periodic tile [0, X] x [0, Y] needs half extents X/2, Y/2 and the instance at (X/2, Y/2, 0)."""

def make_sphere(radius: float, center: ArrayLike, subdivisions: int = 2) -> _Mesh:
    """Icosphere of the given radius (m) about center (3 values, m); 20 * 4**subdivisions outward-facing
    triangles (neighbouring faces do not share vertices). A closed mesh, usable as a turbid-medium boundary."""

def make_cylinder(radius: float, height: float, segments: int = 8) -> _Mesh:
    """Open cylinder (no end caps) of the given radius and height (m) standing on z = 0 about the z axis,
    2 * segments outward-facing triangles."""

# ---- OptiX backend -------------------------------------------------------------------------------------

class _DeviceInfo(TypedDict):
    name: str
    total_vram_mb: int
    free_vram_mb: int
    compute_capability: str  # "major.minor", e.g. "7.5"

def device_info(device_id: int = 0) -> _DeviceInfo:
    """Describe CUDA device device_id through a temporary OptiX context; RuntimeError without an NVIDIA
    driver, GPU or OptiX library."""

class OptiXContext:
    """One CUDA device with its stream and OptiX device context. The module imports without an NVIDIA
    driver; constructing a context then raises RuntimeError. A context, and every scene manager and
    simulator built on it, works only in the process that made it: in a child made by fork (multiprocessing's
    default start method on Linux) any call with it raises RuntimeError at once; make the context in the
    worker process, or start the workers with the 'spawn' start method."""

    def __init__(self, device_id: int = 0, *, validation: bool = False) -> None:
        """Open OptiX on CUDA device device_id; the context's work runs on that device. validation=True
        runs OptiX in validation mode and makes every pipeline of the context report stack overflows and
        too deep traces (slow; for finding faults); it takes True or False only."""
    def device_name(self) -> str: ...
    def total_vram_mb(self) -> int:
        """Total device memory, MiB."""
    def free_vram_mb(self) -> int:
        """Free device memory now, MiB."""

# What the three scene managers (EmbreeSceneManager, VulkanSceneManager, SceneManager) declare alike, with
# one signature each: a script runs on any of them by changing the constructor. A manager redeclares a
# method where its text says something of its own. An argument that scripts name in two ways takes either
# name: the first by position or keyword, the second by keyword alone (giving both is a TypeError).
class _SceneManagerBase:
    # meshes and instances
    def add_mesh(self, vertices: ArrayLike, normals: ArrayLike, indices: ArrayLike, material_id: int = 0) -> int:
        """Add a triangle mesh; returns its mesh id. On every backend a triangle's front is the side from
        which its corners run counter-clockwise after the instance's transform, and every workflow meets the
        triangle as that flat face: the vertex normals move no light (trace_closest reports them).
        normals (n, 3), or (0, 3) for none on the CPU and OptiX (the Vulkan forward runs and images need
        one per vertex)."""
    def add_instance(self, mesh_id: int, x: float = 0, y: float = 0, z: float = 0, scale: float = 1.0) -> int:
        """Place a mesh translated by (x, y, z) (m) and uniformly scaled; returns the instance id."""
    def add_instance_xform(self, mesh_id: int, xform: ArrayLike | None = None, *, transform: ArrayLike | None = None) -> int:
        """Place a mesh with a row-major 3x4 object-to-world matrix, float32 of shape (12,) or (3, 4) (its
        translation in elements 3, 7 and 11); returns the instance id. transform is another name of xform."""
    def add_instances_xform(
        self, mesh_id: int, xforms: ArrayLike | None = None, *, transforms: ArrayLike | None = None
    ) -> int:
        """Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST added instance. transforms is another name of xforms."""
    def update_instance_transform(
        self,
        id: int | None = None,
        xform: ArrayLike | None = None,
        *,
        instance_id: int | None = None,
        transform: ArrayLike | None = None,
    ) -> None:
        """Replace an instance's 3x4 transform (as add_instance_xform takes it); traced after refit_ias().
        instance_id and transform are other names of id and xform."""
    def refit_ias(self) -> None: ...
    def refit_instances(self) -> None:
        """Same as refit_ias()."""
    def geometry_build_revision(self) -> int:
        """Counts build() and refit_ias() calls."""
    # materials, spectra and optical turbid media
    def set_num_bands(self, n_bands: int, /) -> None:
        """Number of spectral bands the tracers simulate: 1 at construction (an OptiX SceneManager: 0), so a
        table laid out for more bands needs this call; set_num_bands(1) states one band on purpose."""
    def add_material(self, type: int, offset: int, scalar_params: list[float] = []) -> int: ...
    def upload_spectral_params(self, parameters: ArrayLike) -> None:
        """Replace the spectral table: finite float32 values, flattened in row-major order; every spectral
        quantity (materials, sun, sky) is addressed by its offset into it, band b at offset + b."""
    def num_optical_turbid_media(self) -> int: ...
    def material_medium_ids(self) -> list[int]: ...
    def optical_turbid_medium(self, medium_id: int) -> _MediumDict: ...
    def sample_combined_free_path(
        self, active_medium_ids: ArrayLike, direction: ArrayLike, distance_sample: float, selection_sample: float
    ) -> _FreePathDict: ...
    # sun, sky, measurement plane and radiance modes
    def set_emitter(self, type: int, direction: ArrayLike, spectral_offset: int) -> None: ...
    def update_emitter_direction(self, direction: ArrayLike) -> None: ...
    def set_sensor(
        self,
        type: int,
        width: int,
        height: int,
        ortho_w: float,
        ortho_h: float,
        cam_xform: ArrayLike | None = None,
        fov: float = 60.0,
        projection_type: int = 0,
        terrain_following: bool = False,
        *,
        camera_transform: ArrayLike | None = None,
    ) -> None:
        """The camera of the images. type 0 orthographic (ortho_w x ortho_h m), 1 perspective (fov = vertical
        field of view), 3 pushbroom (fov = across-track fan), 4 fisheye (fov = full field, projection_type 0
        equisolid, 1 equidistant, 2 orthographic, 3 stereographic); any other type is refused (ValueError
        naming it). width, height in pixels. cam_xform (or camera_transform, its other name): 16 floats,
        row-major 4x4 camera-to-world with the position in the last column and the bottom row (0, 0, 0, 1),
        or its first 12; the camera looks along its -z axis, image rows grow towards +y. fov in degrees
        (stored in radians). terrain_following: orthographic rays re-based above the ground. Without
        tiling, the forward tracers use ortho_w x ortho_h as their extent. Every ray origin (the position,
        plus half of ortho_w and ortho_h for types 0 and 3) must lie within 1.844e18 in each component."""
    def set_sky(self, spectral_offset: int) -> None:
        """Isotropic sky: radiance of band b at table[spectral_offset + b] (W m-2 sr-1 nm-1); clears the
        other skies. A negative offset (-1) sets no sky, as for set_directional_sky and set_hw_sky."""
    def set_directional_sky(self, spectral_offset: int) -> None: ...
    def set_hw_sky(self, spectral_offset: int, sun_x: float, sun_y: float, sun_z: float) -> None: ...
    def set_repetitive(
        self,
        num_repetitions: int | None = None,
        scene_x_size: float | None = None,
        scene_y_size: float | None = None,
        *,
        count: int | None = None,
    ) -> None:
        """Periodic tiling of the tile [0, scene_x_size] x [0, scene_y_size] (m): paths leaving through a
        wall re-enter through the opposite one, at most num_repetitions times (count is its other name).
        Active when all three are positive. Geometry must end at the tile walls. Every argument is
        required."""
    def set_measurement_plane(self, height: float) -> None: ...
    def set_thermal_mode(self, enabled: bool, wavelengths: list[float]) -> None: ...
    def thermal_mode(self) -> bool: ...
    def band_wavelengths(self) -> list[float]: ...
    def set_sif_only_mode(self, enabled: bool) -> None: ...
    # builds and the built scene
    def build(self) -> None: ...
    def build_reuse_gas(self) -> None: ...
    def build_reuse_geometry(self) -> None: ...
    def clear_for_reuse(self) -> None: ...
    def is_built(self) -> bool: ...
    def max_height(self) -> float:
        """Highest z of the built scene (m); RuntimeError before build()."""
    def min_height(self) -> float:
        """Lowest z of the built scene (m); RuntimeError before build()."""
    def aabb(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]:
        """((min x, min y, min z), (max x, max y, max z)) of the built scene (m); RuntimeError before build()."""
    def has_meshes(self) -> bool: ...
    def has_gpu_meshes(self) -> bool: ...
    def total_triangles(self) -> int:
        """Triangles summed over the meshes, each mesh once however many instances place it (one triangle
        instanced three times: 1); n_primitives() counts every instance's."""
    def num_instances(self) -> int: ...
    # the primitive table
    def n_primitives(self) -> int: ...
    def instance_triangle_counts(self) -> list[int]: ...
    def is_populate_primitive_soa(self) -> bool: ...
    def set_populate_primitive_soa(self, enabled: bool) -> None:
        """Whether the next build() makes the per-primitive tables where the backend makes them on request
        (OptiX; the CPU and Vulkan always have them); thermal and SIF-only modes make them too."""
    def get_primitive_mat_ids(self) -> _I32: ...
    def get_primitive_areas(self) -> _F32: ...
    def get_primitive_normals(self) -> _F32: ...
    # per-primitive and per-instance overrides
    def set_primitive_emissivities(self, emissivities: ArrayLike) -> None: ...
    def set_primitive_temperatures(self, temperatures: ArrayLike) -> None: ...
    def clear_primitive_temperatures(self) -> None: ...
    def get_primitive_temperatures(self) -> _F32: ...
    def set_primitive_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None: ...
    def clear_primitive_sif_spectra(self) -> None: ...
    def set_instance_turbid_thermal_state(
        self, temperature_sunlit: ArrayLike, temperature_shaded: ArrayLike, sunlit_fraction: ArrayLike, emissivity: ArrayLike
    ) -> None: ...
    def clear_instance_turbid_thermal_state(self) -> None: ...
    def set_instance_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None: ...
    def clear_instance_sif_spectra(self) -> None: ...
    def clear_instance_sif_source_fields(self) -> None: ...

class SceneManager(_SceneManagerBase):
    """A scene on the OptiX backend, described on the host and mirrored on the GPU: meshes, instances,
    materials, spectral table, sun, sky, sensor, periodic tiling, thermal and SIF settings, per-primitive
    and per-instance overrides and optical turbid media. build() makes the acceleration structures that
    the Simulator traces."""

    def __init__(self, context: OptiXContext, /) -> None:
        """A new empty scene on the context's device; keeps the context alive."""
    def add_mesh(self, vertices: ArrayLike, normals: ArrayLike, indices: ArrayLike, material_id: int = 0) -> int:
        """Add a triangle mesh; returns its mesh id. vertices float32 (n, 3) in m; normals float32 (n, 3)
        per vertex, or shape (0, 3) for none; indices int32 (m, 3). Clears is_built()."""
    def add_material(self, type: int, offset: int, scalar_params: list[float] = []) -> int:
        """Append a material (type 0 Lambertian, 1 RPV, 13 two-sided leaf) reading the spectral table at
        offset; up to 8 scalar_params; returns its id."""
    def update_spectral_params(self, offset: int, parameters: ArrayLike) -> None:
        """Overwrite table[offset:offset + len(parameters)] of the uploaded table; IndexError outside it."""
    def set_num_bands(self, n_bands: int, /) -> None:
        """Number of spectral bands of the simulations: 0 at construction (every run refuses the scene until
        it is called, unlike the CPU and Vulkan scenes, which start at 1), at most 128."""
    def build(self) -> None:
        """One geometry structure per mesh and one instance structure (one identity instance per mesh when
        there is none), the scene bounds, and the device copies of materials, sun and media; the
        per-primitive tables too with set_populate_primitive_soa(True), thermal or SIF-only mode.
        OverflowError for more instances than the device can identify; MemoryError, naming the mesh, when
        the device or the host runs out of memory (the scene is then unbuilt until the next build)."""
    def build_reuse_gas(self) -> None:
        """Upload materials, sun and media again over the geometry of the last build."""
    def build_reuse_geometry(self) -> None:
        """Same as build_reuse_gas()."""
    def refit_ias(self) -> None:
        """Update the instance structure after update_instance_transform(), with the bounds and per-primitive tables
        (needs a built scene)."""
    def clear_for_reuse(self) -> None:
        """Drop materials, spectral table, media, sun, sky, modes and band count; keep geometry, sensor,
        tiling, measurement plane and overrides. The scene is unbuilt until build_reuse_gas()."""
    def has_meshes(self) -> bool:
        """Whether a build has put meshes on the GPU."""
    def has_gpu_meshes(self) -> bool:
        """Same as has_meshes()."""
    def n_primitives(self) -> int:
        """Total triangle count across all instances (after build)."""
    def get_instance_primitive_offsets(self) -> _I32:
        """Return the primitive prefix sum for each backend instance."""
    def get_primitive_areas(self) -> _F32:
        """Return per-primitive areas (m²) as a numpy array."""
    def get_primitive_normals(self) -> _F32:
        """Return world-space per-primitive unit normals."""
    def get_primitive_mat_ids(self) -> _I32:
        """Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh metadata)."""
    def set_emitter(self, type: int, direction: ArrayLike, spectral_offset: int) -> None:
        """The sun: type, direction towards the sun (3 values) and the offset of its spectral irradiance;
        on the GPU before the next run."""
    def update_emitter_direction(self, direction: ArrayLike) -> None:
        """New sun direction (3 values), on the GPU at once once a build has put the sun there."""
    def num_emitters(self) -> int:
        """1 once a build has put the sun on the GPU, else 0."""
    def set_sky(self, spectral_offset: int) -> None:
        """Isotropic sky radiance at spectral_offset; clears the other skies. A negative offset (-1) sets no
        sky, as for set_directional_sky and set_hw_sky."""
    def set_directional_sky(self, spectral_offset: int) -> None:
        """Sky table of 16 zenith x 32 azimuth cells per band at spectral_offset; clears the parametric sky."""
    def set_hw_sky(self, spectral_offset: int, sun_x: float, sun_y: float, sun_z: float) -> None:
        """Parametric sky (10 coefficients per band) with its own sun direction; clears the other skies."""
    def set_measurement_plane(self, height: float) -> None:
        """Height (m) of the measurement plane."""
    def set_thermal_mode(self, enabled: bool, wavelengths: list[float]) -> None:
        """Thermal radiance mode with the band wavelengths (nm), on the GPU at once."""
    def set_sif_only_mode(self, enabled: bool) -> None:
        """Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses optical reflectance (BSDF/NEE/sky)."""
    def set_populate_primitive_soa(self, enabled: bool) -> None:
        """Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / RRT-based paths."""
    def is_populate_primitive_soa(self) -> bool:
        """Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly enabled or implied by thermal/SIF mode)."""
    def set_primitive_temperatures(self, temperatures: ArrayLike) -> None:
        """Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads these in preference to mat.params[2..4] when set."""
    def clear_primitive_temperatures(self) -> None:
        """Clear the per-primitive temperature override (kernel reverts to mat.params[2..4])."""
    def get_primitive_temperatures(self) -> _F32:
        """Return host-side per-primitive temperatures (mostly for testing)."""
    def set_primitive_emissivities(self, emissivities: ArrayLike) -> None:
        """Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT kernel for ε in the Lambertian emission term ε σ T⁴ / π."""
    def clear_primitive_emissivities(self) -> None:
        """Clear the per-primitive emissivity override."""
    def set_primitive_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None:
        """Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA (band-major). After upload, the backward kernel emits SIF from each hit primitive in SIF-only mode (set_sif_only_mode), with n_sif_bands equal to the band count; other modes emit no SIF."""
    def clear_primitive_sif_spectra(self) -> None:
        """Clear the per-primitive SIF emission spectra."""
    def set_instance_turbid_thermal_state(
        self, temperature_sunlit: ArrayLike, temperature_shaded: ArrayLike, sunlit_fraction: ArrayLike, emissivity: ArrayLike
    ) -> None:
        """Upload conditional TurbidBoundary thermal state by instance."""
    def set_instance_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None:
        """Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances]."""
    def set_instance_sif_source_fields(
        self,
        spatial_spectra: ArrayLike,
        orientation_spectra: ArrayLike,
        joint_spectra: ArrayLike,
        direct_joint_spectra: ArrayLike,
        bounds_min: ArrayLike,
        bounds_max: ArrayLike,
        grid_dims: ArrayLike,
        n_sif_bands: int,
        spatial_cell_stride: int,
        orientation_theta_bins: int,
        orientation_phi_bins: int,
    ) -> None:
        """Per-instance SIF source fields of turbid media; a refused call leaves none."""
    def set_optical_turbid_media(
        self,
        leaf_area_density: ArrayLike,
        leaf_angle_types: ArrayLike,
        orientations: ArrayLike,
        leaf_characteristic_lengths: ArrayLike,
        material_medium_ids: ArrayLike,
    ) -> None:
        """Replace the optical turbid media: as EmbreeSceneManager.set_optical_turbid_media."""
    def conditional_hotspot_transmittance(
        self,
        medium_id: int,
        optical_depth: float,
        initial_medium_distance: float,
        observation_distance: float,
        source_direction: ArrayLike,
        observation_direction: ArrayLike,
    ) -> float: ...

class Simulator:
    """The OptiX workflows. ptx_directory holds the device programs (vorn_gpu_ptx beside the module); they
    are compiled on first use, so a wrong directory shows as RuntimeError "Cannot open PTX: <path>" from
    init() or the first workflow. Every workflow needs a built scene."""

    def __init__(self, context: OptiXContext, ptx_directory: str, /) -> None:
        """Keeps the context alive; reads no file yet."""
    def init(self) -> None:
        """Compile the main pipeline now (every workflow does it on first use)."""
    def simulate(
        self,
        scene: SceneManager,
        spp: int = 16,
        max_depth: int = 16,
        progress: _Progress = None,
        outputs: Iterable[str] = ("radiance",),
        max_output_order: int = 0,
    ) -> _BackwardResult:
        """The scene's sensor image by backward path tracing, as simulate_cpu. progress(samples done, spp,
        ms) after each batch of at most 16 samples per pixel. spp 0 returns zeros."""
    @overload
    def simulate_forward(
        self,
        scene: SceneManager,
        nx: int,
        ny: int,
        layer_heights: ArrayLike,
        num_photons: int = 10000000,
        num_bands: int = 1,
        per_leaf: bool = False,
        brf_directions: ArrayLike = ...,
        num_brf_dirs: int = 0,
        prob_sun: float | None = None,
        max_depth: int = 16,
        terrain_instance_id: int = -1,
        track_incident: bool = False,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _ForwardResult: ...
    @overload
    def simulate_forward(
        self,
        scene: SceneManager,
        nx: int = 1,
        ny: int = 1,
        *,
        layer_heights: ArrayLike,
        num_photons: int = 10000000,
        num_bands: int = 1,
        per_leaf: bool = False,
        brf_directions: ArrayLike = ...,
        num_brf_dirs: int = 0,
        prob_sun: float | None = None,
        max_depth: int = 16,
        terrain_instance_id: int = -1,
        track_incident: bool = False,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _ForwardResult:
        """Forward photons into an nx x ny x (len(layer_heights) - 1) grid, as simulate_forward_cpu; the
        grid covers [0, X] x [0, Y] with X x Y the tiling sizes, else the sensor's ortho size (ValueError when
        neither is set), as on every backend. num_bands must equal the
        scene's band count. brf_directions: flat (3 * num_brf_dirs,) upward view vectors, normalised as by
        simulate_forward_cpu; with them the
        result also holds brf and albedo and names the workflow optical_brf. escaped is always present,
        incident with track_incident, grid_direct and grid_diffuse with decompose. progress(photons,
        num_photons, ms) after each launch of at most 2,097,152 photons."""
    def simulate_flux(
        self,
        scene: SceneManager,
        nx: int,
        ny: int,
        num_photons: int,
        num_bands: int,
        prob_sun: float | None = None,
        max_bounces: int = 0,
        max_depth: int = 16,
        rr_depth: int = 3,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _FluxResult:
        """Downwelling and upwelling flux per column, as simulate_flux_cpu, over the tiling sizes (else the
        sensor's ortho size). num_bands must equal the scene's band count. VORN_MAX_DEPTH=n overrides
        max_depth."""
    def run_energy_balance(
        self,
        scene: SceneManager,
        band_type: int = 0,
        n_samples: int = 64,
        sun_irradiance: float = 0.0,
        sky_diffuse_radiance: float = 0.0,
        sky_lw_radiance: float = 0.0,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
        two_sided: bool = True,
        sw_albedos: ArrayLike | None = None,
    ) -> tuple[_F32, _F32]:
        """Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.

        The scene must be built with per-primitive tables (set_populate_primitive_soa, thermal or SIF-only
        mode)."""
    def run_energy_balance_multiband(
        self,
        scene: SceneManager,
        n_bands: int,
        n_samples: int = 64,
        max_depth: int = 8,
        sun_irradiance: ArrayLike = ...,
        sky_diffuse_radiance: ArrayLike = ...,
        sky_directional_table: ArrayLike | None = None,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
        two_sided: bool = True,
        sw_albedos: ArrayLike | None = None,
        sw_reflectance: ArrayLike | None = None,
        sw_back_reflectance: ArrayLike | None = None,
        sw_transmittance: ArrayLike | None = None,
    ) -> _RadiationFieldEnvelope:
        """Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). Spectral arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty when two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is retained for legacy callers."""
    def run_turbid_leaf_rrt(
        self,
        scene: SceneManager,
        positions: ArrayLike,
        normals: ArrayLike,
        medium_ids: ArrayLike,
        instance_ids: ArrayLike,
        active_medium_offsets: ArrayLike,
        active_medium_ids: ArrayLike,
        active_instance_ids: ArrayLike,
        n_bands: int,
        rays_per_sample: int = 64,
        max_depth: int = 8,
        sun_irradiance: ArrayLike = ...,
        sky_diffuse_radiance: ArrayLike = ...,
        sky_directional_table: ArrayLike | None = None,
        medium_reflectance: ArrayLike = ...,
        medium_back_reflectance: ArrayLike = ...,
        medium_transmittance: ArrayLike = ...,
        thermal_mode: bool = False,
        instance_lw_radiance: ArrayLike = ...,
        instance_emissivity: ArrayLike = ...,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
    ) -> _TurbidLeafEnvelope:
        """Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.

        Arguments as run_turbid_leaf_rrt_cpu; sun_irradiance and sky_diffuse_radiance (n_bands,) are
        required."""
    def simulate_lidar(
        self,
        scene: SceneManager,
        pulse_origins: ArrayLike,
        pulse_directions: ArrayLike,
        num_pulses: int,
        beam_half_angle_rad: float = 0.0005,
        beam_samples_per_dim: int = 10,
        pulse_energy: float = 1.0,
        sensor_area: float = 0.1,
        range_resolution: float = 0.15,
        min_range: float = 0.0,
        max_range: float = 100.0,
        num_wavelengths: int = 1,
        pulse_fwhm_ns: float = 4.0,
        peak_threshold: float = 1e-08,
        max_returns_per_pulse: int = 5,
        direct_mode: bool = False,
    ) -> _LidarResult:
        """LiDAR on the device, as simulate_lidar_cpu. In direct mode the points come in the device's order
        and the waveform holds zeros."""
    def simulate_microwave(
        self,
        scene: SceneManager,
        frequency: float = 1400000000.0,
        n_channels: int = 2,
        spp: int = 64,
        max_depth: int = 8,
        air_temperature: float = 293.0,
        include_atmosphere: bool = True,
        atm_tau: float = 0.01,
        mw_soil_params: ArrayLike = ...,
        mw_veg_params: ArrayLike = ...,
        mw_trunk_params: ArrayLike = ...,
        material_map: ArrayLike = ...,
        mw_veg_mueller_luts: list[object] = [],
        mw_trunk_mueller_luts: list[object] = [],
        _mw_veg_lut_dims: object = None,
    ) -> _F32:
        """Run passive microwave simulation.

        Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).
        n_channels: 1=total, 2=H+V, 4=full Stokes.
        atm_tau: nadir atmospheric optical depth (0 = no atmosphere).
        mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.
        mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, axis_xyz).
        mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as mw_veg_mueller_luts. None → kernel uses Fresnel fallback.
        material_map: int32[n_optical_mats] mapping optical → MW material index (-1 = none).

        Passive microwave image (height, width, n_channels) of brightness temperatures in K: 1 channel
        the mean of H and V, 2 H and V, 4 the Stokes vector. Materials are the soil, vegetation and trunk
        rows in that order; material_map maps each optical material to one of them (-1 none). frequency
        in Hz. A soil row holds 12 values (sand, clay, moisture m3/m3, h, N_v, N_h, Q, surface and deep
        temperature K, dielectric model, rms height m, unused); the last two may be left out (0.008 m, 0.04),
        not more: fewer than 10 columns are refused. A vegetation row holds 8 (tau, albedo, temperature K,
        e', e'', unused, tau_h, tau_v; the last two default to tau), a trunk row 7 (radius m, length m,
        moisture, temperature K, axis x, y, z). Impossible values are refused naming the row (sand + clay
        above 1, Q outside [0, 1], a temperature at or below 0 K); a frequency below 10 MHz, a temperature
        below 150 K or an rms height above 0.1 m warn as a unit slip. Layouts, units and outputs:
        docs/microwave.md."""
    def simulate_active_microwave(
        self,
        scene: SceneManager,
        frequency: float = 435000000.0,
        n_channels: int = 4,
        spp: int = 64,
        max_depth: int = 1,
        air_temperature: float = 293.0,
        atm_tau: float = 0.005,
        mw_soil_params: ArrayLike = ...,
        mw_veg_params: ArrayLike = ...,
        mw_trunk_params: ArrayLike = ...,
        material_map: ArrayLike = ...,
        mw_veg_mueller_luts: list[object] = [],
        mw_trunk_mueller_luts: list[object] = [],
    ) -> _F32:
        """Run active monostatic-SAR sigma0 simulation.

        Returns numpy array of shape [height, width, n_channels].
        n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).
        Output is linear sigma0 (dimensionless backscatter coefficient); convert to dB via 10*log10().
        T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.

        Monostatic radar image (height, width, n_channels) of linear sigma0: 4 channels HH, HV, VH, VV,
        1 channel half their sum (unpolarised transmission). Rows, units and checks as simulate_microwave;
        the soil's rms height (value 10, 0.008 m when left out) sets its roughness here."""

def solve_physiology_optix(simulator: Simulator, request: _PhysiologyRequest) -> _PhysiologyEnvelope:
    """solve_physiology_cpu on the current CUDA device; no scene is involved."""

def execute_photosynthesis_process_static_optix(
    simulator: Simulator, request: _PhotosynthesisStaticRequest
) -> _PhotosynthesisStaticEnvelope:
    """execute_photosynthesis_process_static_cpu on the current CUDA device; no scene is involved."""

def execute_photosynthesis_process_dynamic_optix(
    simulator: Simulator, scene: SceneManager, request: _PhotosynthesisDynamicRequest
) -> _PhotosynthesisDynamicEnvelope:
    """execute_photosynthesis_process_dynamic_cpu with the device's leaf solves and the simulator's longwave
    transport on the built scene; on success leaves the scene's per-primitive emissivities and temperatures
    set, on failure as they were."""

def execute_energy_balance_process_optix(
    simulator: Simulator, scene: SceneManager, request: _EnergyBalanceRequest
) -> _EnergyBalanceEnvelope:
    """execute_energy_balance_process_cpu with the device's leaf solves and the simulator's transport on the
    built scene; on success leaves the scene's per-primitive emissivities and temperatures set, on failure as
    they were."""

def finalize_sif_process_optix(simulator: Simulator, request: _SifFinalizeRequest) -> _SifFinalizeEnvelope:
    """finalize_sif_process_cpu on the current CUDA device; no scene is involved."""

def assemble_sif_source_optix(simulator: Simulator, request: _SifSourceRequest) -> _SifSourceEnvelope:
    """assemble_sif_source_cpu on the current CUDA device; no scene is involved."""

# ---- CPU backend ---------------------------------------------------------------------------------------

class EmbreeSceneManager(_SceneManagerBase):
    """A scene on the CPU backend: meshes, instances, materials, spectral table, sun, sky, sensor, periodic
    tiling and optical turbid media. Fill it, call build(), then pass it to the *_cpu functions."""

    def __init__(self) -> None: ...
    def add_mesh(self, vertices: ArrayLike, normals: ArrayLike, indices: ArrayLike, material_id: int = 0) -> int:
        """Add a triangle mesh; returns its mesh id. vertices float32 (n, 3) in m; normals float32 (n, 3)
        per vertex (no workflow's light depends on them), or shape (0, 3) for none; indices int32 (m, 3), triangle
        normals follow the right-hand rule. material_id: index returned by add_material. A mesh is in the
        scene where instances place it; build() places each mesh of a scene without instances once, where
        it is (one identity instance per mesh, as on every backend)."""
    def refit_ias(self) -> None:
        """Commit moved instances and recompute the world bounds (needs a built scene)."""
    def set_num_bands(self, n_bands: int, /) -> None:
        """Number of spectral bands the tracers simulate: 1 at construction, so a table laid out for more bands
        needs this call (a run warns, bands-never-set, when the table's spectra look laid out for several);
        set_num_bands(1) states one band on purpose."""
    def add_material(self, type: int, offset: int, scalar_params: list[float] = []) -> int:
        """Append a material; returns its id. type 0 Lambertian (reflectance at table[offset + b]), 1 RPV
        (rho0, k, Theta, rho_c at offset + b, offset + n + b, offset + 2n + b, offset + 3n + b; the BRDF
        has no 1/pi, so a published rho0 goes in divided by pi), 13
        two-sided leaf (front reflectance, back reflectance, transmittance at offset + b, offset + n + b,
        offset + 2n + b); n = band count. scalar_params: up to 8 floats; type 13 reads [0] and [1] as the
        sampling weights of reflection and transmission (finite, >= 0, and above 0 for a lobe the leaf's
        optics use); [2] is a temperature (K) for thermal mode, [3] and [4] the sunlit and shaded
        temperatures (K) used when both are positive. Other types absorb everything (a UserWarning)."""
    def set_optical_turbid_media(
        self,
        leaf_area_density: ArrayLike,
        leaf_angle_types: ArrayLike,
        orientations: ArrayLike,
        leaf_characteristic_lengths: ArrayLike,
        material_medium_ids: ArrayLike,
    ) -> None:
        """Replace the optical turbid media; call after every material is added. Per medium: leaf area
        density (m2 of one-sided leaf area per m3), leaf angle type (0 spherical, 1 planophile, 2
        erectophile, 3 plagiophile, 4 extremophile, 5 uniform), orientation (1: the medium is behind the
        faces of its boundary mesh, i.e. inside an outward-facing closed mesh; -1: in front) and leaf
        characteristic length (m, hotspot). material_medium_ids: one int32 per material, the medium that
        closed meshes of that material bound, -1 for ordinary surfaces; the leaves of a medium scatter with
        that material's optics."""
    def sample_combined_free_path(
        self, active_medium_ids: ArrayLike, direction: ArrayLike, distance_sample: float, selection_sample: float
    ) -> _FreePathDict:
        """Free path through up to 8 overlapping media (ids int32 (k,)) along direction (3 values) for the
        uniform samples distance_sample (in [0, 1], ValueError outside) and selection_sample in [0, 1)."""
    def conditional_hotspot_transmittance(
        self,
        medium_id: int,
        optical_depth: float,
        initial_medium_distance: float,
        observation_distance: float,
        source_direction: ArrayLike,
        observation_direction: ArrayLike,
    ) -> float:
        """Transmittance towards the source given the observation path (hotspot correlation), in [0, 1];
        distances in m, directions of 3 values."""
    def set_emitter(self, type: int, direction: ArrayLike, spectral_offset: int) -> None:
        """The sun: type (not read by the CPU tracers), direction from the scene towards the sun (3 values of
        any length, stored normalised: one whose squared length is within 1e-4 of 1 as given; ValueError
        for zero or non-finite; z > 0 is above the horizon) and the offset of its spectral irradiance (band
        b at table[spectral_offset + b], W m-2 nm-1 on a plane normal to the sun)."""
    def update_emitter_direction(self, direction: ArrayLike) -> None:
        """New sun direction (3 values, normalised as for set_emitter); nothing else changes."""
    def set_directional_sky(self, spectral_offset: int) -> None:
        """Sky radiance table of 16 zenith rows (6 degree steps from the zenith) x 32 azimuth columns per
        band (512 values per band, band-major) at spectral_offset; takes precedence over the isotropic sky."""
    def set_hw_sky(self, spectral_offset: int, sun_x: float, sun_y: float, sun_z: float) -> None:
        """Parametric (Hosek-Wilkie) sky: 10 coefficients per band at spectral_offset + 10 b, with its own sun
        direction (normalised as for set_emitter); clears the other skies."""
    def set_thermal_mode(self, enabled: bool, wavelengths: list[float]) -> None:
        """Thermal radiance mode: surfaces emit Planck radiance at the band wavelengths (nm, one per band),
        table[offset + b] of each material is read as its emissivity (also over per-primitive emissivities)
        and the sun is not traced."""
    def build(self) -> None:
        """Build the acceleration structures and the world bounds; needed before any workflow, and again
        after adding meshes or instances (which make is_built() False). Running out of memory (an
        address-space limit, RLIMIT_AS, included) raises MemoryError, as on every backend, and leaves the
        scene as it was; under such a limit a build keeps room for the worker threads' stacks (5 MiB a
        thread)."""
    def clear_for_reuse(self) -> None:
        """Drop materials, spectral table, media, sun, sky, modes and band count; keep geometry, sensor,
        tiling and measurement plane. Set materials (then media and band count) again, then
        build_reuse_gas(): the scene is unbuilt until then."""
    def total_triangles(self) -> int:
        """Triangles summed over meshes (each mesh once)."""
    def max_height(self) -> float:
        """Highest z of the built scene (m); RuntimeError before build(), so that a measurement plane set from
        it is never placed at 0."""
    def set_measurement_plane(self, height: float) -> None:
        """Height (m) of the horizontal plane where the forward photon source starts photons with periodic
        tiling (0.1 m above it) and where simulate_brf_cpu measures. Default 0: set it at or above the top
        of the canopy, otherwise forward photons start under the leaves. Finite and within 1.844e18."""
    def n_primitives(self) -> int:
        """Triangles summed over instances: the length of every per-primitive array."""
    def get_primitive_areas(self) -> _F32:
        """(n_primitives,) triangle areas, m2."""
    def get_primitive_normals(self) -> _F32:
        """(n_primitives, 3) world-space unit normals."""
    def primitive_geometry(self) -> _PrimitiveGeometry: ...
    def get_instance_primitive_offsets(self) -> list[int]:
        """num_instances() + 1 entries: the global primitive id of each instance's first triangle, then the
        total."""
    def set_primitive_emissivities(self, emissivities: ArrayLike) -> None:
        """(n_primitives,) longwave emissivities used by the energy-balance transport."""
    def get_primitive_emissivities(self) -> _F32: ...
    def set_primitive_temperatures(self, temperatures: ArrayLike) -> None:
        """(n_primitives,) temperatures (K) that thermal mode uses instead of the material parameters."""
    def set_primitive_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None:
        """SIF emission per primitive, band-major: band b of primitive p at b * n_primitives + p (radiance
        units); emitted in SIF-only mode, whose images refuse an n_sif_bands other than the band count."""
    def set_instance_turbid_thermal_state(
        self, temperature_sunlit: ArrayLike, temperature_shaded: ArrayLike, sunlit_fraction: ArrayLike, emissivity: ArrayLike
    ) -> None:
        """Per instance (num_instances,) thermal state of the Turbid leaves bounded by that instance."""
    def set_instance_sif_spectra(self, spectra: ArrayLike, n_sif_bands: int) -> None:
        """Per-instance SIF spectra, band-major: band b of instance i at b * num_instances + i."""
    def set_instance_sif_source_fields(
        self,
        spatial_spectra: ArrayLike,
        orientation_spectra: ArrayLike,
        joint_spectra: ArrayLike,
        direct_joint_spectra: ArrayLike,
        bounds_min: ArrayLike,
        bounds_max: ArrayLike,
        grid_dims: ArrayLike,
        n_sif_bands: int,
        spatial_cell_stride: int,
        orientation_theta_bins: int,
        orientation_phi_bins: int,
    ) -> None:
        """Per-instance SIF source fields of turbid media (the payload of assemble_sif_source_cpu)."""
    def set_sif_only_mode(self, enabled: bool) -> None:
        """Images show SIF emission only (no reflected sun or sky)."""
    def repetitive_config(self) -> tuple[int, float, float]:
        """(num_repetitions, scene_x_size, scene_y_size)"""
    def sensor_config(self) -> _SensorConfigDict: ...
    def trace_closest(self, origins: ArrayLike, directions: ArrayLike, t_min: float = 0.0001, t_max: float = 1e30) -> _TraceResult:
        """Closest hit of N rays: origins and directions float32 (N, 3), each component finite and within
        1.844e18; needs a built scene. The rays see the scene as built, one copy: the periodic tiling
        (set_repetitive) does not apply, so a ray that leaves the tile through a wall meets nothing of the
        neighbouring tiles. Releases the interpreter lock while tracing: do not change the scene
        meanwhile."""

def simulate_cpu(
    scene: EmbreeSceneManager,
    spp: int = 16,
    max_depth: int = 16,
    progress: _Progress = None,
    outputs: Iterable[str] = ("radiance",),
    max_output_order: int = 0,
) -> _BackwardResult:
    """Render the scene's sensor image by backward path tracing: spp samples per pixel, paths of at most
    max_depth scattering events. progress(passes done, spp, ms) after each pass. outputs: one name or
    any of "radiance", "standard_error", "event_aov", "scattering_order" (orders 0..max_output_order, then
    the rest)."""

def simulate_brf_cpu(
    scene: EmbreeSceneManager, directions: ArrayLike, num_photons: int, max_depth: int = 16, progress: _Progress = None
) -> _BrfResult:
    """Bidirectional reflectance by directions: one 32 x 32 orthographic view per direction of the footprint
    [0, W] x [0, H] on the measurement plane (W, H = the tiling sizes, else the sensor's ortho size).
    directions: flat float32 (3 * n,) of upward unit vectors towards the observer (x0, y0, z0, x1, ...), not
    (n, 3). num_photons / (1024 n) samples per pixel, clamped to [16, 4096]. progress(photons, num_photons,
    ms) after each direction. The scene's sensor is restored afterwards.

    "brf" (n, n_bands) is not a reflectance factor: it is the radiance leaving the footprint towards each
    direction x W x H (m2) x cos(view zenith). The reflectance factor is pi * brf / (E_down * W * H *
    cos(view zenith)), E_down the downwelling irradiance on the plane in each band. Warns (depth-limit-ends-power)
    when the scattering orders past max_depth would add more than 1 % of the BRF of a band."""

@overload
def simulate_forward_cpu(
    scene: EmbreeSceneManager,
    nx: int,
    ny: int,
    layer_heights: ArrayLike,
    num_photons: int = 10000000,
    num_bands: int = 1,
    per_leaf: bool = False,
    brf_directions: ArrayLike = ...,
    num_brf_dirs: int = 0,
    prob_sun: float | None = None,
    max_depth: int = 16,
    terrain_instance_id: int = -1,
    progress: _Progress = None,
) -> _ForwardResult: ...
@overload
def simulate_forward_cpu(
    scene: EmbreeSceneManager,
    nx: int = 1,
    ny: int = 1,
    *,
    layer_heights: ArrayLike,
    num_photons: int = 10000000,
    num_bands: int = 1,
    per_leaf: bool = False,
    brf_directions: ArrayLike = ...,
    num_brf_dirs: int = 0,
    prob_sun: float | None = None,
    max_depth: int = 16,
    terrain_instance_id: int = -1,
    progress: _Progress = None,
) -> _ForwardResult:
    """Forward photon tracing from sun and sky into an nx x ny x (len(layer_heights) - 1) grid over the
    extent [0, X] x [0, Y] from the origin (X x Y the tiling sizes, else the sensor's ortho size; ValueError
    when neither is set). layer_heights: strictly increasing heights
    (m) of the layer boundaries (ValueError otherwise); points below the first or above the last fall in the
    end layers. prob_sun in [0, 1]: share of photons drawn from the sun when a sky is set; None (the default)
    is 1.0, which sends no sky light (and warns when a sky that sends light is set; pass 1.0 for the sun
    alone), so use E_sun cos(sun zenith) / E_down with a sky (any value in (0, 1) is unbiased).
    Without a sky every photon is a sun photon of full power (prob_sun 0 emits nothing). With tiling,
    photons start 0.1 m above the measurement plane. per_leaf: also absorption per triangle. brf_directions:
    flat (3 * num_brf_dirs,) upward view vectors, normalised (one whose squared length is within 1e-4 of 1 is
    used as given).
    ValueError for material optics no surface can have (reflectance or transmittance outside [0, 1], a
    two-sided leaf's reflectance plus transmittance above 1). terrain_instance_id: that instance's absorption goes to
    "terrain" instead of the grid. progress(photons, num_photons, ms) after each million photons."""

def simulate_flux_cpu(
    scene: EmbreeSceneManager,
    nx: int,
    ny: int,
    num_photons: int,
    num_bands: int,
    prob_sun: float | None = None,
    max_bounces: int = 0,
    max_depth: int = 16,
    rr_depth: int = 3,
    decompose: bool = False,
    progress: _Progress = None,
) -> _FluxResult:
    """Forward photon tracing into an nx x ny grid of columns: downwelling and upwelling photon power per
    column. max_bounces: record only the first events of each photon (0 = all); rr_depth: first event with
    Russian roulette; decompose: also split downwelling by sun and sky. Source and prob_sun as in
    simulate_forward_cpu."""

def run_energy_balance_multiband_cpu(
    scene: EmbreeSceneManager,
    n_bands: int,
    n_samples: int = 64,
    max_depth: int = 8,
    sun_irradiance: ArrayLike | None = None,
    sky_diffuse_radiance: ArrayLike | None = None,
    sky_directional_table: ArrayLike | None = None,
    sun_dir_x: float = 0.0,
    sun_dir_y: float = 0.0,
    sun_dir_z: float = 1.0,
    two_sided: bool = True,
    sw_albedos: ArrayLike | None = None,
    sw_reflectance: ArrayLike | None = None,
    sw_back_reflectance: ArrayLike | None = None,
    sw_transmittance: ArrayLike | None = None,
) -> _RadiationFieldEnvelope:
    """Irradiance on both faces of every triangle by reverse ray tracing (n_samples rays per face, random
    walks of max_depth events, at most 64 bands). sun_irradiance (n_bands,) on a plane normal to the sun;
    sky_diffuse_radiance (n_bands,); sky_directional_table (n_bands, 16, 32); sun direction towards the sun.
    Surface optics per band and triangle, (n_bands * n_primitives,) band-major: sw_reflectance,
    sw_back_reflectance and sw_transmittance together, else sw_albedos. Optical turbid media are not seen.
    Radiances must lie in [0, 1e12] and optics in [0, 1] (ValueError naming the argument)."""

def run_energy_balance_cpu(
    scene: EmbreeSceneManager,
    n_samples: int = 64,
    max_depth: int = 8,
    band_type: int = 0,
    sun_irradiance: ArrayLike | None = None,
    sky_diffuse_radiance: ArrayLike | None = None,
    sky_lw_radiance: float = 0.0,
    sun_dir_x: float = 0.0,
    sun_dir_y: float = 0.0,
    sun_dir_z: float = 1.0,
    two_sided: bool = True,
    sw_albedos: ArrayLike | None = None,
    sw_reflectance: ArrayLike | None = None,
    sw_back_reflectance: ArrayLike | None = None,
    sw_transmittance: ArrayLike | None = None,
) -> tuple[_F32, _F32]:
    """One-band irradiance (top, bottom) of every triangle, float32 (n_primitives,) each, W m-2. band_type 0
    shortwave with direct sun (first value of sun_irradiance, W m-2), 1 longwave (surfaces emit at their
    temperature with the per-primitive emissivity, else 0.97; sky_lw_radiance W m-2 sr-1). sw_albedos
    (n_primitives,) for one reflection. bottom is zero without two_sided. Radiances must lie in [0, 1e12]
    and optics in [0, 1] (ValueError naming the argument)."""

@overload
def run_turbid_leaf_rrt_cpu(
    scene: EmbreeSceneManager,
    positions: ArrayLike,
    normals: ArrayLike,
    medium_ids: ArrayLike,
    instance_ids: ArrayLike,
    active_medium_offsets: ArrayLike,
    active_medium_ids: ArrayLike,
    active_instance_ids: ArrayLike,
    n_bands: int,
    rays_per_sample: int,
    max_depth: int,
    sun_irradiance: ArrayLike,
    sky_diffuse_radiance: ArrayLike,
    sky_directional_table: ArrayLike | None,
    medium_reflectance: ArrayLike,
    medium_back_reflectance: ArrayLike,
    medium_transmittance: ArrayLike,
    thermal_mode: bool,
    instance_lw_radiance: ArrayLike,
    instance_emissivity: ArrayLike,
    sun_dir_x: float = 0.0,
    sun_dir_y: float = 0.0,
    sun_dir_z: float = 1.0,
) -> _TurbidLeafEnvelope: ...
@overload
def run_turbid_leaf_rrt_cpu(
    scene: EmbreeSceneManager,
    positions: ArrayLike,
    normals: ArrayLike,
    medium_ids: ArrayLike,
    instance_ids: ArrayLike,
    active_medium_offsets: ArrayLike,
    active_medium_ids: ArrayLike,
    active_instance_ids: ArrayLike,
    n_bands: int,
    rays_per_sample: int = 64,
    max_depth: int = 8,
    *,
    sun_irradiance: ArrayLike,
    sky_diffuse_radiance: ArrayLike,
    sky_directional_table: ArrayLike | None = None,
    medium_reflectance: ArrayLike,
    medium_back_reflectance: ArrayLike,
    medium_transmittance: ArrayLike,
    thermal_mode: bool = False,
    instance_lw_radiance: ArrayLike,
    instance_emissivity: ArrayLike,
    sun_dir_x: float = 0.0,
    sun_dir_y: float = 0.0,
    sun_dir_z: float = 1.0,
) -> _TurbidLeafEnvelope:
    """Irradiance on both faces of virtual leaves inside optical turbid media. Per sample: positions (each
    component finite and within 1.844e18) and normals (N, 3), its medium and instance (N,), and the media
    that contain it: active_medium_offsets (N + 1,) into active_medium_ids / active_instance_ids. Spectra
    (n_bands,); medium optics (n_media * n_bands,), index medium * n_bands + band. Thermal mode:
    instance_lw_radiance and instance_emissivity per instance. Radiances must lie in [0, 1e12] and optics
    and emissivities in [0, 1] (ValueError naming the argument)."""

def simulate_lidar_cpu(
    scene: EmbreeSceneManager,
    pulse_origins: ArrayLike,
    pulse_directions: ArrayLike,
    num_pulses: int,
    beam_half_angle_rad: float = 0.0005,
    beam_samples_per_dim: int = 10,
    pulse_energy: float = 1.0,
    sensor_area: float = 0.1,
    range_resolution: float = 0.15,
    min_range: float = 0.0,
    max_range: float = 100.0,
    num_wavelengths: int = 1,
    pulse_fwhm_ns: float = 4.0,
    peak_threshold: float = 1e-08,
    max_returns_per_pulse: int = 5,
    direct_mode: bool = False,
) -> _LidarResult:
    """LiDAR over the scene. pulse_origins and pulse_directions: flat float32 (3 * num_pulses,); each
    direction is normalised (one whose squared length is within 1e-4 of 1 is used as given; ValueError for
    zero or non-finite), so ranges are distances. Waveform mode: a Gaussian beam of half divergence beam_half_angle_rad (radians) sampled on a
    beam_samples_per_dim grid; surfaces and turbid-medium leaves return energy into range bins of
    range_resolution (m) between min_range and max_range (m), received by sensor_area (m2); the waveform
    is convolved with a Gaussian pulse of pulse_fwhm_ns (ns) and local maxima above peak_threshold become
    points (at most max_returns_per_pulse per pulse). Wavelength l reads band l of the spectral table.
    direct_mode: one ray per pulse, its first hit is the only point. Every origin component finite and
    within 1.844e18; num_wavelengths >= 1 and within the spectral table, max_range > min_range,
    pulse_fwhm_ns finite and positive, and the other arguments within the ranges of docs/refusals.md (every
    backend checks alike, before it traces). num_pulses 0 gives an empty answer of the window."""

def solve_physiology_cpu(scene: EmbreeSceneManager, request: _PhysiologyRequest) -> _PhysiologyEnvelope:
    """Leaf photosynthesis (Farquhar, Ball-Berry), optionally with the leaf energy balance, per element."""

def execute_photosynthesis_process_static_cpu(
    scene: EmbreeSceneManager, request: _PhotosynthesisStaticRequest
) -> _PhotosynthesisStaticEnvelope:
    """Photosynthesis of sunlit and shaded fractions from absorbed spectra and per-material parameters."""

def execute_photosynthesis_process_dynamic_cpu(
    scene: EmbreeSceneManager, request: _PhotosynthesisDynamicRequest
) -> _PhotosynthesisDynamicEnvelope:
    """Photosynthesis coupled to leaf temperature over the scene's primitives (outer fixed-point loop with
    longwave exchange); leaves the scene's per-primitive emissivities and temperatures set."""

def execute_energy_balance_process_cpu(scene: EmbreeSceneManager, request: _EnergyBalanceRequest) -> _EnergyBalanceEnvelope:
    """Temperatures of the scene's primitives from a Newton energy balance inside an outer fixed-point loop;
    leaves the scene's per-primitive emissivities and temperatures set."""

def finalize_sif_process_cpu(scene: EmbreeSceneManager, request: _SifFinalizeRequest) -> _SifFinalizeEnvelope:
    """Per-element fluorescence yield and the absorbed spectra at the selected bands."""

def assemble_sif_source_cpu(scene: EmbreeSceneManager, request: _SifSourceRequest) -> _SifSourceEnvelope:
    """Bin per-sample SIF sources into per-instance spatial, orientation and joint fields."""

# ---- Vulkan backend ------------------------------------------------------------------------------------

def list_vulkan_devices() -> list[_VulkanDevice]:
    """Every Vulkan device, compatible ones first in the order VulkanContext numbers them."""

class VulkanContext:
    """One Vulkan device with ray queries (lavapipe, Mesa's CPU device, qualifies). A context, and every
    scene manager built on it, works only in the process that made it: in a child made by fork
    (multiprocessing's default start method on Linux) any call with it raises RuntimeError at once; make the
    context in the worker process, or start the workers with the 'spawn' start method."""

    def __init__(self, device: int = 0) -> None:
        """Open the device-th compatible device of list_vulkan_devices()."""
    def device_name(self) -> str: ...
    def device_index(self) -> int: ...
    def physical_device_index(self) -> int: ...
    def total_vram_mb(self) -> int: ...
    def api_version(self) -> int: ...
    def queue_family_index(self) -> int: ...

class VulkanSceneManager(_SceneManagerBase):
    """A scene on the Vulkan backend, with the scene vocabulary of EmbreeSceneManager (same units, layouts
    and meaning where names agree). Keeps its context alive."""

    def __init__(self, context: VulkanContext, trace_shader: str) -> None:
        """trace_shader: path of trace_closest.spv; the other device programs are read from its directory
        (installed as vorn_gpu_shaders beside the module)."""
    def update_spectral_params(self, offset: int, parameters: ArrayLike) -> None:
        """Overwrite table[offset:offset + len(parameters)] of the uploaded table; IndexError outside it."""
    def set_optical_turbid_media(
        self,
        leaf_area_density: ArrayLike,
        leaf_angle_types: ArrayLike,
        orientations: ArrayLike,
        leaf_characteristic_lengths: ArrayLike,
        material_medium_ids: ArrayLike,
    ) -> None: ...
    def conditional_hotspot_transmittance(
        self,
        medium_id: int,
        optical_depth: float,
        initial_medium_distance: float,
        observation_distance: float,
        source_direction: ArrayLike,
        observation_direction: ArrayLike,
    ) -> float: ...
    def get_instance_primitive_offsets(self) -> list[int]: ...
    def primitive_geometry(self) -> _PrimitiveGeometry: ...
    def get_primitive_emissivities(self) -> _F32: ...
    def repetitive_config(self) -> tuple[int, float, float]: ...
    def set_instance_sif_source_fields(
        self,
        spatial_spectra: ArrayLike,
        orientation_spectra: ArrayLike,
        joint_spectra: ArrayLike,
        direct_joint_spectra: ArrayLike,
        bounds_min: ArrayLike,
        bounds_max: ArrayLike,
        grid_dims: ArrayLike,
        n_sif_bands: int,
        spatial_cell_stride: int,
        orientation_theta_bins: int,
        orientation_phi_bins: int,
    ) -> None: ...
    def sensor_config(self) -> _SensorConfigDict: ...
    def trace_closest(self, origins: ArrayLike, directions: ArrayLike, t_min: float = 0.0001, t_max: float = 1e30) -> _TraceResult:
        """Closest hit of N rays, origins and directions float32 (N, 3), on the device, as
        EmbreeSceneManager.trace_closest (the periodic tiling does not apply: the rays see one copy of the
        scene). A hit of the trace program outside the scene (an instance or
        triangle it does not have, t not finite or outside [t_min, t_max]) raises RuntimeError."""
    def simulate_backward(
        self, spp: int = 16, max_depth: int = 16, outputs: Iterable[str] = ("radiance",), max_output_order: int = 0
    ) -> _BackwardResult:
        """Render the sensor image on the device (orthographic, perspective, pushbroom or fisheye; at most
        128 bands): spp samples per pixel, paths of at most max_depth scattering events. outputs: one name
        or any of "radiance", "standard_error", "event_aov", "scattering_order" (orders 0..max_output_order,
        then the rest). Needs a built scene whose meshes have one normal per vertex."""
    def simulate_flux(
        self,
        nx: int,
        ny: int,
        num_photons: int,
        num_bands: int,
        prob_sun: float | None = None,
        max_bounces: int = 0,
        max_depth: int = 16,
        rr_depth: int = 3,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _FluxResult:
        """Forward photons into an nx x ny grid of columns (simulate_flux_cpu's tallies, all of them with or
        without optical turbid media): downwelling and upwelling, absorbed power per column with its direct
        and diffuse parts, per primitive then per medium ("leaf"), by instance 0 ("terrain"), escaped and
        incident, per band. At most 2^32 - 1 photons, in batches of 2^21 with a progress call after each."""
    @overload
    def simulate_forward_radiation(
        self,
        nx: int,
        ny: int,
        layer_heights: ArrayLike,
        num_photons: int = 10000000,
        num_bands: int = 1,
        per_leaf: bool = False,
        prob_sun: float | None = None,
        max_depth: int = 16,
        rr_depth: int = 3,
        terrain_instance_id: int = -1,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _ForwardResult: ...
    @overload
    def simulate_forward_radiation(
        self,
        nx: int = 1,
        ny: int = 1,
        *,
        layer_heights: ArrayLike,
        num_photons: int = 10000000,
        num_bands: int = 1,
        per_leaf: bool = False,
        prob_sun: float | None = None,
        max_depth: int = 16,
        rr_depth: int = 3,
        terrain_instance_id: int = -1,
        decompose: bool = False,
        progress: _Progress = None,
    ) -> _ForwardResult:
        """The absorbed radiation field in nx x ny columns over [0, X] x [0, Y] (the tiling sizes, else the
        sensor's ortho size; ValueError when neither is set) and the layers between the strictly increasing
        layer_heights (float32, 1D): "grid" (layers, ny, nx, bands) with its direct and diffuse parts,
        "leaf" when per_leaf, "terrain" for terrain_instance_id >= 0, "escaped" and "incident". nx, ny,
        num_photons and num_bands default as in simulate_forward_cpu, so a script moves between backends
        unchanged; num_bands must equal the scene's band count."""
    def simulate_brf(
        self, directions: ArrayLike, num_photons: int, max_depth: int = 16, progress: _Progress = None
    ) -> _BrfResult:
        """Bidirectional reflectance by directions, as simulate_brf_cpu: one 32 x 32 orthographic device
        image per direction of the footprint [0, W] x [0, H] on the measurement plane. directions: flat
        float32 (3 * n,). progress(photons, num_photons, ms) after each direction. The sensor is restored
        afterwards. "brf" is radiance x W x H x cos(view zenith), not a reflectance factor: the factor is
        pi * brf / (E_down * W * H * cos(view zenith))."""
    def run_energy_balance_gpu(
        self,
        band_type: int = 0,
        n_samples: int = 64,
        sun_irradiance: float = 0.0,
        sky_diffuse_radiance: float = 0.0,
        sky_lw_radiance: float = 0.0,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
        two_sided: bool = True,
        sw_albedos: ArrayLike = ...,
    ) -> tuple[_F32, _F32]:
        """One-band irradiance (top, bottom) of every triangle, float32 (n_primitives,) each, W m-2; bottom
        empty without two_sided. band_type 0 shortwave (sun on a plane normal to the sun, isotropic sky
        sky_diffuse_radiance, sw_albedos (n_primitives,) for one scattering event), 1 longwave (sky
        sky_lw_radiance; surfaces emit at their primitive temperature with their emissivity, else 0.97)."""
    @overload
    def run_energy_balance_multiband_gpu(
        self,
        n_bands: int,
        n_samples: int,
        sun_irradiance: ArrayLike,
        sky_diffuse_radiance: ArrayLike,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
        two_sided: bool = True,
        sw_albedos: ArrayLike = ...,
        sky_directional_table: ArrayLike | None = None,
        max_depth: int = 8,
        sw_reflectance: ArrayLike | None = None,
        sw_back_reflectance: ArrayLike | None = None,
        sw_transmittance: ArrayLike | None = None,
    ) -> _RadiationFieldEnvelope: ...
    @overload
    def run_energy_balance_multiband_gpu(
        self,
        n_bands: int,
        n_samples: int = 64,
        *,
        sun_irradiance: ArrayLike,
        sky_diffuse_radiance: ArrayLike,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
        two_sided: bool = True,
        sw_albedos: ArrayLike = ...,
        sky_directional_table: ArrayLike | None = None,
        max_depth: int = 8,
        sw_reflectance: ArrayLike | None = None,
        sw_back_reflectance: ArrayLike | None = None,
        sw_transmittance: ArrayLike | None = None,
    ) -> _RadiationFieldEnvelope:
        """Shortwave irradiance on both faces of every triangle in n_bands bands (32 per dispatch), random
        walks of max_depth events; spectra (n_bands,), sky_directional_table (n_bands, 16, 32), surface
        optics (n_bands * n_primitives,) band-major: the three split arrays together, else sw_albedos.
        Payload: top and bottom (n_bands, n_primitives), bottom (0, 0) without two_sided; sunlit fraction."""
    def run_microwave_wavefront(
        self,
        active_mode: bool,
        max_depth: int,
        air_temperature: float,
        atmosphere_tau: float,
        soil_count: int,
        vegetation_count: int,
        trunk_count: int,
        response_table_size: int,
        origins: ArrayLike,
        directions: ArrayLike,
        material_map: ArrayLike,
        passive_soil_table: ArrayLike,
        active_soil_table: ArrayLike,
        smooth_soil_table: ArrayLike,
        vegetation_parameters: ArrayLike,
        trunk_parameters: ArrayLike,
        trunk_response_table: ArrayLike,
        trunk_dihedral_scattering: ArrayLike,
        dihedral_ground_table: ArrayLike,
        lut_info: ArrayLike,
        mueller_lut: ArrayLike,
        cosine_cdf: ArrayLike,
        azimuth_cdf: ArrayLike,
    ) -> _F32:
        """Microwave rays through the scene: origins and directions float32 (N, 4) (the fourth column is
        not read), material_map int32 (scene material -> microwave material: soil, vegetation, trunk),
        lut_info uint32, the rest float32 tables (layouts in docs/microwave.md). Returns (N, 4): passive
        T_h, T_v, U, V (K); active sigma_hh, sigma_hv, sigma_vh, sigma_vv (linear)."""
    @overload
    def run_turbid_leaf_rrt_gpu(
        self,
        positions: ArrayLike,
        normals: ArrayLike,
        medium_ids: ArrayLike,
        instance_ids: ArrayLike,
        active_medium_offsets: ArrayLike,
        active_medium_ids: ArrayLike,
        active_instance_ids: ArrayLike,
        n_bands: int,
        rays_per_sample: int,
        max_depth: int,
        sun_irradiance: ArrayLike,
        sky_diffuse_radiance: ArrayLike,
        sky_directional_table: ArrayLike | None,
        medium_reflectance: ArrayLike,
        medium_back_reflectance: ArrayLike,
        medium_transmittance: ArrayLike,
        thermal_mode: bool,
        instance_lw_radiance: ArrayLike,
        instance_emissivity: ArrayLike,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
    ) -> _TurbidLeafEnvelope: ...
    @overload
    def run_turbid_leaf_rrt_gpu(
        self,
        positions: ArrayLike,
        normals: ArrayLike,
        medium_ids: ArrayLike,
        instance_ids: ArrayLike,
        active_medium_offsets: ArrayLike,
        active_medium_ids: ArrayLike,
        active_instance_ids: ArrayLike,
        n_bands: int,
        rays_per_sample: int = 64,
        max_depth: int = 8,
        *,
        sun_irradiance: ArrayLike,
        sky_diffuse_radiance: ArrayLike,
        sky_directional_table: ArrayLike | None = None,
        medium_reflectance: ArrayLike,
        medium_back_reflectance: ArrayLike,
        medium_transmittance: ArrayLike,
        thermal_mode: bool = False,
        instance_lw_radiance: ArrayLike,
        instance_emissivity: ArrayLike,
        sun_dir_x: float = 0.0,
        sun_dir_y: float = 0.0,
        sun_dir_z: float = 1.0,
    ) -> _TurbidLeafEnvelope:
        """Irradiance on both faces of virtual leaves inside optical turbid media, 1 to 32 bands, as
        run_turbid_leaf_rrt_cpu. Ids must name media and instances of the scene (or be -1), and the
        offsets must index active_medium_ids from 0 to its end."""
    def simulate_lidar(
        self,
        pulse_origins: ArrayLike,
        pulse_directions: ArrayLike,
        num_pulses: int,
        beam_half_angle_rad: float = 0.0005,
        beam_samples_per_dim: int = 10,
        pulse_energy: float = 1.0,
        sensor_area: float = 0.1,
        range_resolution: float = 0.15,
        min_range: float = 0.0,
        max_range: float = 100.0,
        num_wavelengths: int = 1,
        pulse_fwhm_ns: float = 4.0,
        peak_threshold: float = 1e-08,
        max_returns_per_pulse: int = 5,
        direct_mode: bool = False,
    ) -> _LidarResult:
        """LiDAR on the device, as simulate_lidar_cpu. In direct mode the points come in the device's order
        and the waveform holds zeros."""

def solve_physiology_vulkan(scene: VulkanSceneManager, request: _PhysiologyRequest) -> _PhysiologyEnvelope:
    """solve_physiology_cpu on the device; the scene need not be built."""

def execute_photosynthesis_process_static_vulkan(
    scene: VulkanSceneManager, request: _PhotosynthesisStaticRequest
) -> _PhotosynthesisStaticEnvelope:
    """execute_photosynthesis_process_static_cpu on the device; the scene need not be built."""

def execute_photosynthesis_process_dynamic_vulkan(
    scene: VulkanSceneManager, request: _PhotosynthesisDynamicRequest
) -> _PhotosynthesisDynamicEnvelope:
    """execute_photosynthesis_process_dynamic_cpu with the device's leaf solves and longwave transport; on
    success leaves the scene's per-primitive emissivities and temperatures set, on failure as they were."""

def execute_energy_balance_process_vulkan(scene: VulkanSceneManager, request: _EnergyBalanceRequest) -> _EnergyBalanceEnvelope:
    """execute_energy_balance_process_cpu with the device's leaf solves and transport; on success leaves the
    scene's per-primitive emissivities and temperatures set, on failure as they were."""

def finalize_sif_process_vulkan(scene: VulkanSceneManager, request: _SifFinalizeRequest) -> _SifFinalizeEnvelope:
    """finalize_sif_process_cpu on the device; the scene need not be built."""

def assemble_sif_source_vulkan(scene: VulkanSceneManager, request: _SifSourceRequest) -> _SifSourceEnvelope:
    """assemble_sif_source_cpu on the device; the scene need not be built."""
