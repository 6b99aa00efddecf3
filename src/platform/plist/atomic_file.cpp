/*
 * Replaces a file by filling a temporary sibling and renaming it over the target. The order
 * carries the guarantee: data is synced and closed before the rename, and the directory is synced
 * after it. Failed system calls become std::system_error carrying the errno value.
 */
#include "platform/plist/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/files/descriptor_io.hpp"
#include "platform/files/unique_descriptor.hpp"

namespace quillora {

namespace {

[[noreturn]] void raiseErrno(int error) {
    throw std::system_error(error, std::generic_category());
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Both bounds are inclusive and sizeof counts the terminating NUL: 62 characters give sizeof
    // 63, so the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string suffix(10, 'x');
    for (char& c : suffix) c = alphabet[pick(generator)];
    return suffix;
}

void writeAllOrRaise(int fd, std::span<const uint8_t> bytes) {
    if (!writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) raiseErrno(errno);
}

void syncDirectory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, which open would reject, so the current directory
    // stands in.
    const std::string name = directory.empty() ? std::string(".") : directory.string();
    UniqueDescriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) raiseErrno(errno);
    // EINVAL is tolerated because fsync reports it for descriptors that do not support syncing.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) raiseErrno(errno);
}

}  // namespace

void createParentDirectories(const std::string& path) {
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw std::system_error(error);
}

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
    const std::filesystem::path target(path);
    const std::filesystem::path directory = target.parent_path();
    createParentDirectories(path);

    // Keep the permissions of the file being replaced; a new file gets 0644 less the umask.
    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    std::string temporary;
    int rawFd = -1;
    for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
        temporary = (directory / ("." + target.filename().string() + ".tmp-" + randomSuffix())).string();
        // O_EXCL refuses an existing name with EEXIST, the one error that leads to another suffix.
        rawFd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (rawFd < 0 && errno != EEXIST) raiseErrno(errno);
    }
    if (rawFd < 0) raiseErrno(EEXIST);
    UniqueDescriptor fd(rawFd);

    // The directory sync stays outside this block: after the rename the temporary name no longer
    // exists.
    try {
        // Unlike the mode given to open, fchmod ignores the umask; the mask drops the file-type
        // bits, so 0100600 becomes 0600.
        if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0) raiseErrno(errno);
        writeAllOrRaise(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) raiseErrno(errno);
        // Closing explicitly lets a late write error surface while the old file is still in place.
        if (const int error = fd.close(); error != 0) raiseErrno(error);
        if (::rename(temporary.c_str(), path.c_str()) != 0) raiseErrno(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is only durable once the directory entry itself reaches the disk.
    syncDirectory(directory);
}

}  // namespace quillora
