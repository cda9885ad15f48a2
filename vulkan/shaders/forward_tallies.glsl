// GLSL twin of core/forward_tallies.h: what a leaf collision absorbs, and the flux tally's record of an
// event and of an escape. Same names
// and argument order as the C++, under the rules stated in forward_photon.glsl (double is float; the
// photon carries band_weights[VORN_PATH_BANDS]); cell indices are int, and FluxTallyRun drops the
// pointer fields the twins do not read.
//
// The tally store is the includer's: before including this file, define the struct ForwardTallies and
// declare (define, or give the prototype of)
//   void add_tally(inout ForwardTallies tallies, int row, int index, float value)
// which adds a positive value to entry `index` of row `row` (the rows of forward_tally_rows.glsl) and leaves a row the run
// does not keep untouched. forward_flux.comp's is the fixed-point atomic add of its buffers.
#ifndef VORN_FORWARD_TALLIES_GLSL
#define VORN_FORWARD_TALLIES_GLSL

#include "forward_photon.glsl"
#include "photon_source.glsl"

#include "forward_tally_rows.glsl"  // the rows, generated from module/forward_tally_rows.h

// What a leaf collision in medium `medium_id` absorbs, into entry `cell` (a layered cell or a column) of
// the grid and of its direct or diffuse split, and into the medium's row.
void add_leaf_absorption(inout ForwardTallies tallies, int n_bands, SurfaceMaterial material, LeafCollision leaf,
                         ForwardPhoton photon, int cell, int medium_id) {
    const int split = photon.from_sun ? kTallyGridDirect : kTallyGridDiffuse;
    const int medium = medium_id * n_bands;
    for (int k = 0; k < photon.band_count; ++k) {
        const int b = photon.first_band + k;
        const float a = absorbed_energy(material, n_bands, b, leaf.back_face, photon.band_weights[k], photon.power);
        if (!(a > 0.0)) continue;
        add_tally(tallies, kTallyGrid, cell * n_bands + b, a);
        add_tally(tallies, split, cell * n_bands + b, a);
        add_tally(tallies, kTallyMedium, medium + b, a);
    }
}

struct FluxTallyRun {
    int n_bands;
    int nx;
    int ny;
    float cell_width;
    float cell_depth;
    int max_bounces;  // events recorded per photon; 0: all
    bool absorption;
    int terrain_instance_id;
};

struct FluxColumns {
    int previous_column;
    int recorded;
};

void flux_record(inout ForwardTallies tallies, FluxTallyRun run, ForwardPhoton photon, int column,
                 inout FluxColumns columns) {
    if (column >= 0 && (run.max_bounces == 0 || columns.recorded < run.max_bounces)) {
        const int split = photon.from_sun ? kTallyDownwellingDirect : kTallyDownwellingDiffuse;
        const int p = columns.previous_column;
        for (int k = 0; k < photon.band_count; ++k) {
            const int b = photon.first_band + k;
            const float v = photon.power * photon.band_weights[k];
            if (!(v > 0.0)) continue;
            add_tally(tallies, kTallyDownwelling, column * run.n_bands + b, v);
            add_tally(tallies, split, column * run.n_bands + b, v);
            if (p >= 0 && p != column) add_tally(tallies, kTallyUpwelling, p * run.n_bands + b, v);
        }
        ++columns.recorded;
    }
    columns.previous_column = column;
}

void flux_escape(inout ForwardTallies tallies, FluxTallyRun run, ForwardPhoton photon, int depth,
                 FluxColumns columns) {
    const int p = columns.previous_column;
    for (int k = 0; k < photon.band_count; ++k) {
        const int b = photon.first_band + k;
        const float v = photon.power * photon.band_weights[k];
        if (!(v > 0.0)) continue;
        if (depth > 0 && p >= 0) add_tally(tallies, kTallyUpwelling, p * run.n_bands + b, v);
        add_tally(tallies, kTallyEscaped, b, v);
    }
}

#endif
