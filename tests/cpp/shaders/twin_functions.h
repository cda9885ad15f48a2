// The twin functions, one list: the ids of the harness cases, read by twin_harness.comp (specialisation
// constant 0) and by the twin tests, grouped under the header whose twins they are. Each group opens with
// `// <header>: <what>`, and its cases are compared in tests/cpp/twins/test_<header stem>_twins.cpp
// (test_glsl_twin_coverage.py reads the groups). Every record has TWIN_WORDS 32-bit words in and out.
#ifndef VORN_TWIN_FUNCTIONS_H
#define VORN_TWIN_FUNCTIONS_H

#define TWIN_WORDS 32

// core/sampling.h: random numbers, frames and direction sampling
#define TWIN_PCG32 1
#define TWIN_NEXT_FLOAT3_REVERSED 2
#define TWIN_FRAME 3
#define TWIN_OFFSET_RAY_ORIGIN 4
#define TWIN_STEP_OFF_SURFACE 420
#define TWIN_OFFSET_HIT_ORIGIN 421
#define TWIN_COSINE_HEMISPHERE 5
#define TWIN_SPHERICAL_ANGLES 6
#define TWIN_LEAF_ANGLE_ACCEPTANCE 7
#define TWIN_SAMPLE_LEAF_NORMAL 8
#define TWIN_SAMPLE_LEAF_NORMAL_PROJECTED 9

// core/materials.h: surface materials and the frame of a surface hit
#define TWIN_MATERIAL_SPECTRAL_EXTENT 10
#define TWIN_EVAL_RPV 11
#define TWIN_EVAL_MATERIAL 12
#define TWIN_SAMPLE_MATERIAL 13
#define TWIN_SURFACE_FRAME 422

// core/sky.h: skies and the sun disk
#define TWIN_LOOKUP_SKY_TABLE 14
#define TWIN_EVAL_PARAMETRIC_SKY 15
#define TWIN_SKY_RADIANCE 16
#define TWIN_SUN_DISK 17
#define TWIN_ABOVE_HORIZON 418

// core/camera.h: camera rays
#define TWIN_GENERATE_CAMERA_RAY 18
#define TWIN_GENERATE_FISHEYE_RAY 19

// core/optical_turbid_media.h: optical turbid media
#define TWIN_MEDIUM_EXTINCTION 20
#define TWIN_SELECT_TURBID_MEDIUM 21
#define TWIN_COMBINED_FREE_PATH 22
#define TWIN_HOTSPOT_TRANSMITTANCE 23

// core/physical_constants.h: physical constants and small laws
#define TWIN_PLANCK_RADIANCE 24
#define TWIN_PAR_PHOTON_FACTOR 191
#define TWIN_OWNER_OF_SAMPLE 192

// core/world_geometry.h: instanced triangles and hit records
#define TWIN_WORLD_GEOMETRY 193
#define TWIN_SET_HIT_NORMALS 194
#define TWIN_SET_INSTANCED_HIT_NORMALS 415

// core/ray_start.h: where a ray from far outside the scene is traced from
#define TWIN_START_RAY 423

// vulkan/shaders/cmath.glsl: the C library's functions, whose C++ side is <cmath>
#define TWIN_CMATH 25

// core/leaf_physiology.h: the leaf model
#define TWIN_LEAF_TERMS 121
#define TWIN_SOLVE_PHOTOSYNTHESIS 122
#define TWIN_LEAF_PHYSIOLOGY 123
#define TWIN_FIXED_ENERGY 124
#define TWIN_STATIC_PHOTOSYNTHESIS 125

// core/grid_binning.h: SIF cell and orientation binning
#define TWIN_GRID_BINNING 126

// core/element_transport.h: element transport steps, with the grey body's emission they use
#define TWIN_TRIANGLE_POINT 26
#define TWIN_COSINE_DIRECTION_ABOUT 27
#define TWIN_GREY_BODY_RADIANCE 28
#define TWIN_SURFACE_OPTICS 29
#define TWIN_CHOOSE_ELEMENT_SCATTER 30
#define TWIN_ONE_REFLECTION 34
#define TWIN_ELEMENT_FACE_LIT 419

// core/leaf_transport.h: leaf events of Turbid leaf transport
#define TWIN_MATERIAL_SURFACE_OPTICS 31
#define TWIN_LEAF_EVENT 32

// core/random_streams.h: named random streams and camera samples
#define TWIN_RANDOM_STREAMS 33
#define TWIN_PIXEL_STREAM 139

// core/transport_steps.h: transport steps
#define TWIN_MEDIUM_LISTS 131
#define TWIN_ACTIVE_EXTINCTION 132
#define TWIN_PERIODIC_STEPS 133
#define TWIN_ENTER_PERIODIC_TILE 134
#define TWIN_TRACKED_HOTSPOT 135
#define TWIN_ROULETTE_FREE_PATH 136
#define TWIN_COLLECT_ENCLOSING_MEDIA 137
#define TWIN_MEDIUM_OPTICAL_DEPTH 138
#define TWIN_CLOSEST_HIT_THROUGH_TILES 416

// core/lidar.h: LiDAR
#define TWIN_LIDAR_BEAM_DIRECTION 101
#define TWIN_LIDAR_BINS 102
#define TWIN_LIDAR_RETURNS 103
#define TWIN_LIDAR_LEAF_BACKSCATTER 104

// core/lidar_beam.h: LiDAR beam-ray events
#define TWIN_LIDAR_BEAM_EVENTS 195

// core/medium_transport.h: media along a path
#define TWIN_ACTIVE_MEDIUM_LIST 105
#define TWIN_TILE_WALL 106

// microwave/wavefront.h: the microwave wavefront's steps
#define TWIN_FRESNEL_REFLECTIVITIES 111
#define TWIN_RESPONSE_TABLE 112
#define TWIN_DIHEDRAL_TABLE_CELL 113
#define TWIN_ATMOSPHERE 114
#define TWIN_TABULATED_CDF 115
#define TWIN_LUT_BINS 116
#define TWIN_POLARIZATION 117
#define TWIN_MICROWAVE_RAY_SEED 118
#define TWIN_MICROWAVE_TILE_WALK 119
#define TWIN_STOKES_PRODUCT 151
#define TWIN_STOKES_COLUMNS 152
#define TWIN_STOKES_BASES 153
#define TWIN_LUT_MUELLER 154
#define TWIN_VEGETATION_CROSSING 155
#define TWIN_LUT_SCATTER 156
#define TWIN_SHEET_SCATTER 157
#define TWIN_SURFACE_REFLECTION 158
#define TWIN_ACTIVE_BACKSCATTER 159
#define TWIN_MICROWAVE_ATMOSPHERE 160

// microwave/microwave_path.h: microwave paths over a scene of planes
#define TWIN_MICROWAVE_PATH 417

// resident/turbid_resident_math.h: resident Turbid workflows
#define TWIN_TURBID_RADIATION_FACES 161
#define TWIN_TURBID_PAR 162
#define TWIN_TURBID_LEAF_CLASS 163
#define TWIN_OWNER_EMISSION 166

// resident/joint_element_math.h: joint thermo-physiology
#define TWIN_JOINT_HALF 164
#define TWIN_JOINT_PUBLISHED_TEMPERATURE 165

// resident/turbid_sample_steps.h: the static physiology and energy-balance steps of one Turbid sample
#define TWIN_TURBID_PHOTOSYNTHESIS_INPUT 167
#define TWIN_TURBID_ENERGY_BALANCE_UPDATE 168

// turbid/turbid_field_math.h: TurbidField cells, bins and sources
#define TWIN_QUANTISE_AXIS 141
#define TWIN_MORTON_CODE 142
#define TWIN_ORIENTATION_BIN 143
#define TWIN_NEAREST_POPULATED_BIN 145

// turbid/turbid_observation.h: passive observation of resident fields over the observation tables
#define TWIN_OBSERVED_SOURCE 146

// core/photon_source.h: photon streams and the photon source
#define TWIN_PHOTON_STREAM 171
#define TWIN_PHOTON_SOURCE_RULES 172
#define TWIN_BOX_SUN_ENTRY 173
#define TWIN_BOX_SKY_ENTRY 174
#define TWIN_EMIT_PHOTON 175

// core/forward_photon.h: the steps of a forward photon's path
#define TWIN_MEDIUM_TABLES 176
#define TWIN_MEDIUM_EVENT 177
#define TWIN_ABSORPTION 178
#define TWIN_SCATTER_AT_SURFACE 179
#define TWIN_SCATTER_AT_LEAF 180
#define TWIN_DRAW_LEAF_COLLISION 181
#define TWIN_SURFACE_EVENT 182
#define TWIN_FOLLOW_TRANSPORT_EVENT 183
#define TWIN_TALLY_CELLS 184

// core/forward_tallies.h: forward tallies and their fixed-point sums
#define TWIN_FIXED_POINT 185
#define TWIN_FLUX_TALLY 186
#define TWIN_LEAF_ABSORPTION 414

// core/backward_path.h: backward path steps that trace no ray
#define TWIN_BACKWARD_SOURCES 400
#define TWIN_BACKWARD_SUN_LIGHT 401
#define TWIN_BACKWARD_THROUGHPUT 402
#define TWIN_BACKWARD_LEAF 403

// core/sif_assembly.h: SIF process finalisation and source assembly
#define TWIN_SIF_ELEMENT 404
#define TWIN_SIF_MEANS 405
#define TWIN_SIF_FINALIZE_ELEMENT 406

// core/turbid_leaf_paths.h: Turbid leaf path steps that trace no ray
#define TWIN_SUN_PATH_WALK 407
#define TWIN_LEAF_COLLISION 408
#define TWIN_LEAF_SURFACE_EVENT 409
#define TWIN_LEAF_SAMPLE 410

// core/element_paths.h: element path steps that trace no ray
#define TWIN_ELEMENT_EVENT 411
#define TWIN_ELEMENT_SOURCES 412

// core/lidar_path.h: the LiDAR beam loop and direct point
#define TWIN_LIDAR_PATH 413

#endif
