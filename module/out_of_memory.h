#pragma once
// Running out of memory is one error on every backend: Python's own MemoryError. The binding layer turns
// std::bad_alloc, and so this subclass, into MemoryError with what() as its message, so a backend that
// runs out throws OutOfMemory saying what it was making and how big. The message is held where copying
// the exception cannot fail.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace vorn {

class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const std::string& message) : message_(std::make_shared<const std::string>(message)) {}
    // A literal, for when not even a message can be allocated.
    explicit OutOfMemory(const char* fixed) noexcept : fixed_(fixed) {}
    const char* what() const noexcept override { return message_ ? message_->c_str() : fixed_; }

private:
    std::shared_ptr<const std::string> message_;
    const char* fixed_ = nullptr;
};

// Hands back to the system the whole pages a step's temporaries left free inside the allocator's heap
// (glibc keeps them, resident, beneath what was allocated after them); nothing elsewhere.
void return_freed_pages() noexcept;

// A byte count as people read it: "512 bytes", "23.9 MB", "4.1 GB" (decimal units, three digits).
std::string memory_size_text(std::uint64_t bytes);

// "<during> ran out of memory" followed by what `cause` said when it was an OutOfMemory of its own (the
// allocation that was refused and its size; a plain std::bad_alloc says nothing more), closed by advice to
// free memory or raise the process's address-space limit where it gave none.
std::string out_of_memory_text(const std::string& during, const std::bad_alloc& cause);

// Throws OutOfMemory with out_of_memory_text(describe(), cause); when not even that text can be allocated,
// OutOfMemory(fallback), a literal naming the step.
template <typename Describe>
[[noreturn]] void throw_out_of_memory(const char* fallback, const Describe& describe, const std::bad_alloc& cause) {
    try {
        throw OutOfMemory(out_of_memory_text(describe(), cause));
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(fallback);
    }
}

// Returns step(); running out of memory there, a refused allocation that names itself included, becomes
// OutOfMemory(out_of_memory_text(describe(), cause)): "<what was being made> ran out of memory[: <what ran
// out>]; ...", or OutOfMemory(fallback) where not even that text can be made.
template <typename Describe, typename Step>
auto describing_out_of_memory(const char* fallback, const Describe& describe, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc& cause) {
        throw_out_of_memory(fallback, describe, cause);
    }
}

// Returns step(); a std::bad_alloc it throws that says nothing of its own (no OutOfMemory) becomes
// OutOfMemory(out_of_memory_text(describe(), cause)): what a call does before, or around, the work that
// describes itself (a binding's checks and warnings over the scene, its request) names the call too.
template <typename Describe, typename Step>
auto naming_out_of_memory(const char* fallback, const Describe& describe, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc& cause) {
        throw_out_of_memory(fallback, describe, cause);
    }
}

// The same with a fixed text.
template <typename Step>
void naming_out_of_memory(const char* during, Step&& step) {
    naming_out_of_memory(during, [during] { return std::string(during); }, std::forward<Step>(step));
}

}  // namespace vorn
