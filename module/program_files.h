#pragma once
// Device programs (SPIR-V and PTX files) are read whole before any driver sees them. The file is opened
// first, without blocking, and every check is made on the open descriptor: what is checked is what is
// read, and a FIFO or device put in the file's place neither stalls the call nor is read.
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

enum class ProgramFileRead {
    ok,
    cannot_open,  // no such file, or it may not be opened
    not_regular,  // a directory, FIFO, device or socket (after following symbolic links)
    too_large,    // more than the caller's cap
    failed,       // the read itself failed
};

// The whole regular file at `path`, at most `max_bytes` long, into `bytes` (emptied first).
ProgramFileRead read_program_file(const std::string& path, std::uint64_t max_bytes, std::vector<std::uint8_t>& bytes);

}  // namespace vorn
