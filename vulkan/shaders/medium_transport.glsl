// GLSL twin of the active-medium list of core/medium_transport.h: the media that contain the current
// point of a path, as pairs (medium, instance) in the order they were entered. Same names and argument
// order as the C++, under the rules stated in sampling.glsl. Reads no table.
#ifndef VORN_MEDIUM_TRANSPORT_GLSL
#define VORN_MEDIUM_TRANSPORT_GLSL

#include "optical_turbid_media.glsl"

struct ActiveMediumList {
    int count;
    int medium_ids[kMaxOverlappingMedia];
    int instance_ids[kMaxOverlappingMedia];
    // how far the camera ray has travelled inside the entry (hotspot correlation of the backward tracer)
    float path_lengths[kMaxOverlappingMedia];
};

ActiveMediumList empty_active_medium_list() {
    ActiveMediumList list;
    list.count = 0;
    for (int i = 0; i < kMaxOverlappingMedia; ++i) {
        list.medium_ids[i] = 0;
        list.instance_ids[i] = 0;
        list.path_lengths[i] = 0.0;
    }
    return list;
}

int find_active_medium(ActiveMediumList list, int medium_id, int instance_id) {
    for (int i = 0; i < list.count; ++i) {
        if (list.medium_ids[i] == medium_id && list.instance_ids[i] == instance_id) return i;
    }
    return -1;
}

bool toggle_active_medium(inout ActiveMediumList list, int medium_id, int instance_id) {
    const int at = find_active_medium(list, medium_id, instance_id);
    if (at >= 0) {
        for (int j = at + 1; j < list.count; ++j) {
            list.medium_ids[j - 1] = list.medium_ids[j];
            list.instance_ids[j - 1] = list.instance_ids[j];
            list.path_lengths[j - 1] = list.path_lengths[j];
        }
        --list.count;
        return true;
    }
    if (list.count == kMaxOverlappingMedia) return false;
    list.medium_ids[list.count] = medium_id;
    list.instance_ids[list.count] = instance_id;
    list.path_lengths[list.count] = 0.0;
    ++list.count;
    return true;
}

#endif
