#pragma once
// Running out of memory is one error on every backend: Python's own MemoryError. The binding layer turns
// std::bad_alloc, and so this subclass, into MemoryError with what() as its message, so a backend that
// runs out throws OutOfMemory saying what it was making and how big. The message is held where copying
// the exception cannot fail.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace vorn {

class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;
};

// A byte count as people read it: "512 bytes", "23.9 MB", "4.1 GB" (decimal units, three digits).
std::string memory_size_text(std::uint64_t bytes);

// Throws OutOfMemory "<during> ran out of memory" followed by what `cause` said when it was an
// OutOfMemory of its own (the allocation that was refused and its size); a plain std::bad_alloc says
// nothing more; advice to free memory or raise the process's address-space limit closes it.
[[noreturn]] void throw_out_of_memory(const std::string& during, const std::bad_alloc& cause);

}  // namespace vorn
