// The event store's files on disk, through POSIX calls whose errors name themselves.
#include "hub/storefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// "CALL: ERROR" of the call that just failed.
std::string failed(const char* call) {
    // Reads errno, so it must be called before another call, such as close or unlink, can change
    // it.
    return std::string(call) + ": " + strerror(errno);
}

}  // namespace

std::string writewholefile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary file lies in the same folder, so the rename stays within one filesystem. Its
    // name is fixed, so only one writer at a time may write a given path.
    const std::string temporary = path + ".new";
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        return failed("open");
    }
    std::string why;
    // write may take fewer bytes than asked: if it takes 60 of 100, the next turn offers the other
    // 40. An interrupted call (EINTR) adds nothing and is tried again.
    for (size_t written = 0; written < bytes.size() && why.empty();) {
        const ssize_t count = write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno != EINTR) {
            why = failed("write");
        }
        written += count > 0 ? static_cast<size_t>(count) : 0;
    }
    // Closes after a failed write too, but keeps the first error. An error at close also prevents
    // the rename, leaving any earlier file at `path` as it was.
    if (close(descriptor) != 0 && why.empty()) {
        why = failed("close");
    }
    if (why.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
        why = failed("rename");
    }
    if (!why.empty()) {
        unlink(temporary.c_str());
    }
    return why;
}

int64_t filebytes(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

int64_t filemodifiedms(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return -1;
    }
    // 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

void removefile(const std::string& path) {
    unlink(path.c_str());
}

std::string makefolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return error ? "mkdir: " + error.message() : std::string();
}

int64_t freebyteson(const std::string& path) {
    struct statvfs status {};
    if (statvfs(path.c_str(), &status) != 0) {
        return -1;
    }
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Widening before
    // multiplying avoids overflow where those types are 32 bits.
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}
