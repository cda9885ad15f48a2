#pragma once
// "A workflow is running on this object": the mark of an object that runs one workflow at a time (an OptiX
// Simulator, a scene manager of any backend), taken by every Python entry point that runs a workflow on it
// (module/python/busy_calls.h). While it is taken, a second workflow on the object, entered from the
// running one's progress callable or from another Python thread, is refused before it touches anything,
// and the running one goes on as if nothing had been asked.
#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace vorn {

class BusyMark {
public:
    // `owner` names the object in the refusal ("Simulator"); `edit_refusal` is what an edit of the object
    // refused while the mark is taken says (empty: the busy message).
    explicit BusyMark(std::string owner, std::string edit_refusal = {})
        : owner_(std::move(owner)), edit_refusal_(std::move(edit_refusal)) {}
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

    bool busy() const noexcept { return busy_.load(std::memory_order_acquire); }
    const std::string& owner() const noexcept { return owner_; }
    // "<owner> is busy: a workflow is running on it (...)".
    std::string busy_message() const;
    // Throws std::runtime_error with the edit refusal while the mark is taken.
    void require_not_busy_for_edit() const;

private:
    friend class BusyHold;
    // Takes the mark; false, changing nothing, when it is taken already.
    bool try_take() const noexcept;
    void give_back() const noexcept { busy_.store(false, std::memory_order_release); }

    std::string owner_;
    std::string edit_refusal_;
    mutable std::atomic<bool> busy_{false};
};

// Takes every mark given (null ones skipped, a mark given twice taken once; at most kMaxMarks) for its
// lifetime, in order.
// When one is taken already it gives back those it took and throws std::runtime_error with that mark's
// busy message, so that a refused call holds nothing. Given back on every exit, exceptions included.
class BusyHold {
public:
    static constexpr std::size_t kMaxMarks = 4;
    BusyHold(std::initializer_list<const BusyMark*> marks);
    ~BusyHold() { release(); }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

private:
    void release() noexcept;

    std::array<const BusyMark*, kMaxMarks> held_{};
    std::size_t count_ = 0;
};

}  // namespace vorn
