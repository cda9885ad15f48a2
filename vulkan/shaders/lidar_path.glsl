// GLSL twin of core/lidar_path.h: the beam loop of a LiDAR pulse (the media a beam-sample ray crosses
// binned in range order, and the return of its first surface) and the point of a pulse in direct mode.
// Same names and argument order as the C++, under the rules stated in sampling.glsl and lidar_beam.glsl
// (the spectral table is `vorn_spectral_table[]`, its pointer dropped and its size kept; a C++ double is
// a float here; int64_t indices are int).
//
// Further rules of this file: the Scene adapter is the including program: its closest hit, boundary
// media and media count are the transport_* functions of transport_steps.glsl (which
// collect_enclosing_media reads too), its media the table `vorn_optical_media[]`, and its materials the
// prototypes lidar_scene_has_material and lidar_scene_material below; the scene argument is dropped. The
// Sink is lidar_beam.glsl's lidar_sink_add.
#ifndef VORN_LIDAR_PATH_GLSL
#define VORN_LIDAR_PATH_GLSL

#include "leaf_transport.glsl"
#include "lidar.glsl"
#include "lidar_beam.glsl"
#include "materials.glsl"
#include "medium_transport.glsl"
#include "optical_turbid_media.glsl"
#include "transport_steps.glsl"

bool lidar_scene_has_material(int material_id);
SurfaceMaterial lidar_scene_material(int material_id);

struct LidarPathSettings {
    float min_range;
    float max_range;
    float resolution;
    int n_bins;
    int n_wavelengths;
    float sensor_area;
    int table_size;  // values of the spectral table outside [0, table_size) read as 0
    int n_bands;     // band stride of a leaf material's back block
};

// The running sums of one ray over the bins passed so far.
struct LidarMediaBins {
    float extinction_before_last;  // sum of the extinctions (1/m) of the bins before the last one
    float optical_depth;           // sum of bin extinction x resolution
    int last_bin;
    float last_extinction;
};

LidarMediaBins lidar_media_bins_record() { return LidarMediaBins(0.0, 0.0, -1, 0.0); }

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers.
void lidar_media_bins(ActiveMediumList list, float a, float b, vec3 direction, float weighted_energy,
                      LidarPathSettings s, inout LidarMediaBins bins) {
    if (list.count == 0) return;
    const LidarBinSpan span = lidar_bin_span(a, b, s.min_range, s.max_range, s.resolution, s.n_bins);
    const float mu = lidar_beam_mu(direction);
    const int media_count = transport_media_count();
    for (int k = span.first; k <= span.last; ++k) {
        float extinction = 0.0;
        for (int e = 0; e < list.count; ++e) {
            const int medium = list.medium_ids[e];
            if (medium < 0 || medium >= media_count) continue;
            const float sigma = medium_extinction(medium, direction);
            if (sigma > 0.0) extinction += sigma;
        }
        const float n = lidar_bin_return_scale(k, extinction, bins.optical_depth, weighted_energy, s.sensor_area,
                                               s.resolution, s.min_range);
        for (int l = 0; n > 0.0 && l < s.n_wavelengths; ++l) {
            float returned = 0.0;
            for (int e = 0; e < list.count; ++e) {
                const int medium = list.medium_ids[e];
                if (medium < 0 || medium >= media_count) continue;
                const int material_id = vorn_optical_media[medium].material_id;
                returned += lidar_medium_backscatter(vorn_optical_media[medium], lidar_scene_has_material(material_id),
                                                     lidar_scene_material(material_id),
                                                     medium_extinction(medium, direction), mu, l, s.table_size,
                                                     s.n_bands);
            }
            add_lidar_medium_event(k, l, returned, n);
        }
        if (bins.last_bin >= 0) bins.extinction_before_last += bins.last_extinction;
        bins.optical_depth += extinction * s.resolution;
        bins.last_bin = k;
        bins.last_extinction = extinction;
    }
}

// The return of the surface hit at `range`, through the media of the bins before it.
void lidar_surface_return(HitRecord hit, float range, vec3 direction, float weighted_energy, LidarPathSettings s,
                          LidarMediaBins bins) {
    const int k = lidar_range_bin(range, s.min_range, s.max_range, s.resolution, s.n_bins);
    if (k < 0) return;
    const bool in_last = bins.last_bin == k;
    const float before =
        in_last || bins.last_bin < 0 ? bins.extinction_before_last : bins.extinction_before_last + bins.last_extinction;
    const float transmittance = lidar_surface_transmittance(before, s.resolution, in_last ? bins.last_extinction : 0.0);
    add_lidar_surface_event(lidar_scene_has_material(hit.material_id), lidar_scene_material(hit.material_id),
                            hit.is_back_face, k, range, abs(dot(surface_normal(hit), direction)), weighted_energy,
                            transmittance, s.sensor_area, s.table_size, s.n_bands, s.n_wavelengths);
}

// One beam-sample ray from `origin` along the unit `direction`. True when the first surface it meets lies
// before min_range: the surface stops the ray, and nothing of it or behind it returns.
bool trace_lidar_beam_sample(vec3 origin, vec3 direction, float weighted_energy, LidarPathSettings s) {
    LidarMediaBins bins = lidar_media_bins_record();
    if (transport_media_count() == 0) {
        const HitRecord hit = transport_closest(origin, direction);
        if (!hit.hit) return false;
        const float range = length(hit.position - origin);
        lidar_surface_return(hit, range, direction, weighted_energy, s, bins);
        return range < s.min_range;
    }
    ActiveMediumList list = collect_enclosing_media(origin, direction);
    vec3 point = origin;
    float travelled = 0.0;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = transport_closest(point, direction);
        if (!hit.hit) return false;
        if (travelled + hit.t > s.max_range) {
            lidar_media_bins(list, travelled, s.max_range, direction, weighted_energy, s, bins);
            return false;
        }
        lidar_media_bins(list, travelled, travelled + hit.t, direction, weighted_energy, s, bins);
        const int medium = transport_boundary_medium(hit.material_id);
        if (medium < 0) {
            lidar_surface_return(hit, travelled + hit.t, direction, weighted_energy, s, bins);
            return travelled + hit.t < s.min_range;
        }
        if (!toggle_active_medium(list, medium, hit.instance_id)) return false;
        point = hit.position + direction * kPastSurface;
        travelled += hit.t + kPastSurface;
    }
    return false;
}

// Direct mode: where a pulse from `origin` along the unit `direction` first hits a surface inside the
// range window, and the intensity of its reflectance; false without such a hit.
struct LidarDirectPoint {
    vec3 position;
    float intensity;
    float range;
    bool before_window;  // the first hit lies before min_range
};

bool lidar_direct_point(vec3 origin, vec3 direction, LidarPathSettings s, float pulse_energy,
                        out LidarDirectPoint point) {
    point = LidarDirectPoint(vec3(0.0), 0.0, 0.0, false);
    const HitRecord hit = transport_closest(origin, direction);
    if (!hit.hit) return false;
    const vec3 p = hit.position;
    const float range = length(p - origin);
    point.before_window = range < s.min_range;
    if (!(range >= s.min_range && range <= s.max_range)) return false;
    const float rho = lidar_scene_has_material(hit.material_id)
                          ? table_value_or_zero(s.table_size, uint(lidar_scene_material(hit.material_id).spectral_offset))
                          : 0.0;
    point.position = p;
    point.intensity =
        lidar_direct_intensity(abs(dot(surface_normal(hit), direction)), rho, pulse_energy, s.sensor_area, range);
    point.range = range;
    return true;
}

#endif
