/*
 * Keeps each mark as one atomic flag, set by compare-exchange, so that of two threads reaching for
 * a free mark one gets it and the other's hold throws.
 */
#include "module/busy_mark.h"

#include <algorithm>
#include <stdexcept>

namespace vorn {

std::string BusyMark::busy_message() const {
    return owner_ + " is busy: a workflow is running on it (re-entered from a progress callable or from another "
                    "thread?); wait for it to return, or use another " + owner_;
}

void BusyMark::require_not_busy_for_edit() const {
    if (busy()) throw std::runtime_error(edit_refusal_.empty() ? busy_message() : edit_refusal_);
}

bool BusyMark::try_take() const noexcept {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

BusyHold::BusyHold(std::initializer_list<const BusyMark*> marks) {
    for (const BusyMark* mark : marks) {
        // Searches only the filled part of held_; a repeated mark must be skipped, since a second
        // try_take would fail on this hold's own flag.
        if (mark == nullptr || std::find(held_.begin(), held_.begin() + count_, mark) != held_.begin() + count_) {
            continue;
        }
        if (count_ == kMaxMarks) {
            release();
            throw std::logic_error("BusyHold takes at most 4 marks");
        }
        if (!mark->try_take()) {
            // The destructor does not run for a constructor that throws, so the marks taken so far
            // are given back here.
            release();
            throw std::runtime_error(mark->busy_message());
        }
        held_[count_++] = mark;
    }
}

void BusyHold::release() noexcept {
    // in reverse order of taking
    while (count_ > 0) held_[--count_]->give_back();
}

}  // namespace vorn
