/*
 * Loads a file into memory in one go. The path is checked with stat, opened, then measured on the
 * open descriptor, so the size belongs to the file being read even if the path is replaced
 * meanwhile. Only a size within bounds leads to the allocation and the read loop. System failures
 * leave through one helper that turns errno into an Error.
 */
#include "zelko/firmware_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "serial/os_error.hpp"

namespace kx::zelko {

namespace {

Error os_failure(int err) {
    return Error::runtime(fmt::format("{} (os error {})", serial::os_error_text(err), err));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // A failed open leaves -1 here, which must not reach close.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The size by a seek to the end, then back to the start.
Result<std::uint64_t> measure(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
    // A FIFO opens without a writer but cannot seek, so it ends here with an error.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return os_failure(errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) return os_failure(errno);
    return static_cast<std::uint64_t>(end);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_firmware_file(const std::string& path,
                                                     std::uint64_t max_size) {
    struct stat info {};
    // Any stat failure gets this message, a dangling symbolic link included.
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return Error::runtime(fmt::format("Firmware file not found: {}", path));
    }
    // Not blocking: opening a FIFO must not wait for a writer.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return os_failure(errno);
    auto size = measure(file.get());
    if (!size.ok()) return std::move(size).error();
    if (*size == 0) return Error::runtime("Firmware file is empty");
    // Checked before the vector is sized, so an oversized file costs no memory.
    if (*size > max_size) {
        return Error::runtime(
            fmt::format("Firmware file too large: {} bytes (the update carries at most {} bytes)",
                        *size, max_size));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so `got` carries the position; an interrupted
    // call is repeated.
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes.size()) {
        return Error::runtime(fmt::format("Firmware file changed while it was read: {} of {} bytes",
                                          got, bytes.size()));
    }
    return bytes;
}

}  // namespace kx::zelko
