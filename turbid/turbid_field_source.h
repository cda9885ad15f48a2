#pragma once
// Resident spectral sources (thermal, SIF) of TurbidFields at tracer collisions: which field belongs to
// the instance a collision happened in, and the source value of one band there.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "turbid/domain_store.h"
#include "turbid/turbid_field.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

// The resident field carrying the spectral source of the domain placed at `instance_id`, or null.
const TurbidField* resident_field_for_instance(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                                               const TurbidStateStore& states, std::int32_t instance_id,
                                               TurbidFieldSpectralSource kind);
// The source value of one band at a collision point (W m-2 sr-1 nm-1 for thermal sources).
float resident_spectral_source(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                               const TurbidStateStore& states, std::int32_t instance_id, const float position[3],
                               const float normal[3], TurbidFieldSpectralSource kind, std::int32_t band,
                               bool back_face);

// The same two questions for a whole trace. The stores cannot change while tracers run, so every
// instance is resolved once up front; a resolution that failed raises its error only when a collision
// asks for it, as the per-collision resolution would. Lookups allocate nothing and may run on many
// threads at once. The stores must outlive this object.
class ResidentSpectralSources {
public:
    ResidentSpectralSources(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                            const TurbidStateStore& states);

    const TurbidField* field_for_instance(std::int32_t instance_id, TurbidFieldSpectralSource kind) const;
    float value(std::int32_t instance_id, const float position[3], const float normal[3],
                TurbidFieldSpectralSource kind, std::int32_t band, bool back_face) const;

private:
    struct Failure {
        enum class Kind : std::uint8_t { none, invalid_argument, out_of_range, runtime } kind = Kind::none;
        std::string message;

        explicit operator bool() const { return kind != Kind::none; }
        [[noreturn]] void raise() const;
        static Failure of_current_exception();
    };
    struct Instance {
        const TurbidScenePart* part = nullptr;
        Failure resolution;  // of the field; raised by every question about this instance
        const TurbidField* field = nullptr;
        Failure owner_failure;  // of the field owner; raised by value() only
        std::uint32_t owner = 0;
    };

    std::unordered_map<std::int32_t, Instance> instances_;
};

}  // namespace vorn::turbid
