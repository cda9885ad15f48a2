/*
 * Reads one regular file into memory under a size cap and reports the outcome as a status instead
 * of throwing for file errors. The Windows branch checks the path, then reads once at the size
 * found; the POSIX branch opens first, checks the descriptor and reads in chunks until end of
 * file. The content of `bytes` is complete only when ok is returned.
 */
#include "module/program_files.h"

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vorn {

ProgramFileRead read_program_file(const std::string& path, std::uint64_t max_bytes, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
#if defined(_WIN32)
    // No FIFOs to swap in here; the type and size are checked before the one read.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return ProgramFileRead::cannot_open;
    if (!std::filesystem::is_regular_file(status)) return ProgramFileRead::not_regular;
    // Opening at the end makes tellg give the size; the seek to 0 below must precede the read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return ProgramFileRead::cannot_open;
    const std::streamoff size = file.tellg();
    if (size < 0) return ProgramFileRead::failed;
    if (static_cast<std::uint64_t>(size) > max_bytes) return ProgramFileRead::too_large;
    bytes.resize(static_cast<std::size_t>(size));
    file.seekg(0);
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), size)) return ProgramFileRead::failed;
    return ProgramFileRead::ok;
#else
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return ProgramFileRead::cannot_open;
    // Closes the descriptor on every return below, and also if growing the vector throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return ProgramFileRead::failed;
    if (!S_ISREG(status.st_mode)) return ProgramFileRead::not_regular;
    if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return ProgramFileRead::too_large;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    // The file may change while it is read: the bytes read count, not the size stated before.
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            return ProgramFileRead::failed;
        }
        if (got == 0) break;
        // Tested before the append, so `bytes` never exceeds the cap: with a cap of 100000, reads
        // of 65536 and 40000 stop at 105536.
        if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) return ProgramFileRead::too_large;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return ProgramFileRead::ok;
#endif
}

}  // namespace vorn
