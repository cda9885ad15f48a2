// Function ids of the twin harness, read by twin_harness.comp (specialisation constant 0) and by
// test_glsl_twins.cpp, so both sides name the same function. Every record has TWIN_WORDS 32-bit words
// in and out.
#ifndef VORN_TWIN_FUNCTIONS_H
#define VORN_TWIN_FUNCTIONS_H

#define TWIN_WORDS 32

#define TWIN_PCG32 1
#define TWIN_NEXT_FLOAT3_REVERSED 2
#define TWIN_FRAME 3
#define TWIN_OFFSET_RAY_ORIGIN 4
#define TWIN_COSINE_HEMISPHERE 5
#define TWIN_SPHERICAL_ANGLES 6
#define TWIN_LEAF_ANGLE_ACCEPTANCE 7
#define TWIN_SAMPLE_LEAF_NORMAL 8
#define TWIN_SAMPLE_LEAF_NORMAL_PROJECTED 9
#define TWIN_MATERIAL_SPECTRAL_EXTENT 10
#define TWIN_EVAL_RPV 11
#define TWIN_EVAL_MATERIAL 12
#define TWIN_SAMPLE_MATERIAL 13
#define TWIN_LOOKUP_SKY_TABLE 14
#define TWIN_EVAL_PARAMETRIC_SKY 15
#define TWIN_SKY_RADIANCE 16
#define TWIN_SUN_DISK 17
#define TWIN_GENERATE_CAMERA_RAY 18
#define TWIN_GENERATE_FISHEYE_RAY 19
#define TWIN_MEDIUM_EXTINCTION 20
#define TWIN_SELECT_TURBID_MEDIUM 21
#define TWIN_COMBINED_FREE_PATH 22
#define TWIN_HOTSPOT_TRANSMITTANCE 23
#define TWIN_PLANCK_RADIANCE 24  // core/physical_constants.h
#define TWIN_CMATH 25
#define TWIN_TRIANGLE_POINT 26
#define TWIN_COSINE_DIRECTION_ABOUT 27
#define TWIN_GREY_BODY_RADIANCE 28
#define TWIN_SURFACE_OPTICS 29
#define TWIN_CHOOSE_ELEMENT_SCATTER 30
#define TWIN_MATERIAL_SURFACE_OPTICS 31
#define TWIN_LEAF_EVENT 32
#define TWIN_RANDOM_STREAMS 33
#define TWIN_ONE_REFLECTION 34

// LiDAR (core/lidar.h)
#define TWIN_LIDAR_BEAM_DIRECTION 101
#define TWIN_LIDAR_BINS 102
#define TWIN_LIDAR_RETURNS 103
#define TWIN_LIDAR_LEAF_BACKSCATTER 104

// Media along a path (core/medium_transport.h)
#define TWIN_ACTIVE_MEDIUM_LIST 105
#define TWIN_TILE_WALL 106

// Microwave wavefront (microwave/wavefront.h, microwave/soil_models.h, microwave/microwave_path.h)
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

// Leaf model and SIF binning (core/leaf_physiology.h, core/grid_binning.h)
#define TWIN_LEAF_TERMS 121
#define TWIN_SOLVE_PHOTOSYNTHESIS 122
#define TWIN_LEAF_PHYSIOLOGY 123
#define TWIN_FIXED_ENERGY 124
#define TWIN_STATIC_PHOTOSYNTHESIS 125
#define TWIN_GRID_BINNING 126

// Transport steps and camera samples (core/transport_steps.h, core/random_streams.h)
#define TWIN_MEDIUM_LISTS 131
#define TWIN_ACTIVE_EXTINCTION 132
#define TWIN_PERIODIC_STEPS 133
#define TWIN_ENTER_PERIODIC_TILE 134
#define TWIN_TRACKED_HOTSPOT 135
#define TWIN_ROULETTE_FREE_PATH 136
#define TWIN_COLLECT_ENCLOSING_MEDIA 137
#define TWIN_MEDIUM_OPTICAL_DEPTH 138
#define TWIN_PIXEL_STREAM 139

// TurbidField cells, bins and sources (turbid/turbid_field_math.h)
#define TWIN_QUANTISE_AXIS 141
#define TWIN_MORTON_CODE 142
#define TWIN_ORIENTATION_BIN 143
#define TWIN_NEAREST_POPULATED_BIN 145
// Passive observation of resident fields (turbid/turbid_observation.h) over the observation tables
#define TWIN_OBSERVED_SOURCE 146
// Resident Turbid workflows and joint thermo-physiology (resident/turbid_resident_math.h,
// resident/joint_element_math.h)
#define TWIN_TURBID_RADIATION_FACES 161
#define TWIN_TURBID_PAR 162
#define TWIN_TURBID_LEAF_CLASS 163
#define TWIN_JOINT_HALF 164
#define TWIN_JOINT_PUBLISHED_TEMPERATURE 165
#define TWIN_OWNER_EMISSION 166
// (resident/turbid_sample_steps.h)
#define TWIN_TURBID_PHOTOSYNTHESIS_INPUT 167
#define TWIN_TURBID_ENERGY_BALANCE_UPDATE 168

// Forward photons (core/photon_source.h, core/forward_photon.h)
#define TWIN_PHOTON_STREAM 171
#define TWIN_PHOTON_SOURCE_RULES 172
#define TWIN_BOX_SUN_ENTRY 173
#define TWIN_BOX_SKY_ENTRY 174
#define TWIN_EMIT_PHOTON 175
#define TWIN_MEDIUM_TABLES 176
#define TWIN_MEDIUM_EVENT 177
#define TWIN_ABSORPTION 178
#define TWIN_SCATTER_AT_SURFACE 179
#define TWIN_SCATTER_AT_LEAF 180
#define TWIN_DRAW_LEAF_COLLISION 181
#define TWIN_SURFACE_EVENT 182
#define TWIN_FOLLOW_TRANSPORT_EVENT 183
#define TWIN_TALLY_CELLS 184
#define TWIN_FIXED_POINT 185

// Forward tallies (core/forward_tallies.h)
#define TWIN_FLUX_TALLY 186

// Physical constants and small laws (core/physical_constants.h)
#define TWIN_PAR_PHOTON_FACTOR 191
#define TWIN_OWNER_OF_SAMPLE 192

// Instanced triangles and hit records (core/world_geometry.h)
#define TWIN_WORLD_GEOMETRY 193
#define TWIN_SET_HIT_NORMALS 194

// LiDAR beam-ray events (core/lidar_beam.h)
#define TWIN_LIDAR_BEAM_EVENTS 195

// Backward path steps that trace no ray (core/backward_path.h)
#define TWIN_BACKWARD_SOURCES 400
#define TWIN_BACKWARD_SUN_LIGHT 401
#define TWIN_BACKWARD_THROUGHPUT 402
#define TWIN_BACKWARD_LEAF 403

// SIF process finalisation and source assembly (core/sif_assembly.h)
#define TWIN_SIF_ELEMENT 404
#define TWIN_SIF_MEANS 405
#define TWIN_SIF_FINALIZE_ELEMENT 406

// Turbid leaf path steps that trace no ray (core/turbid_leaf_paths.h)
#define TWIN_SUN_PATH_WALK 407
#define TWIN_LEAF_COLLISION 408
#define TWIN_LEAF_SURFACE_EVENT 409
#define TWIN_LEAF_SAMPLE 410

// Element path steps that trace no ray (core/element_paths.h)
#define TWIN_ELEMENT_EVENT 411
#define TWIN_ELEMENT_SOURCES 412

// LiDAR beam loop and direct point (core/lidar_path.h)
#define TWIN_LIDAR_PATH 413

// What a leaf collision absorbs (core/forward_tallies.h)
#define TWIN_LEAF_ABSORPTION 414

// A closest hit's normals on an instanced triangle (core/world_geometry.h)
#define TWIN_SET_INSTANCED_HIT_NORMALS 415

// The closest hit through periodic tiles (core/transport_steps.h)
#define TWIN_CLOSEST_HIT_THROUGH_TILES 416

// Microwave paths over a scene of planes (microwave/microwave_path.h)
#define TWIN_MICROWAVE_PATH 417

#endif
