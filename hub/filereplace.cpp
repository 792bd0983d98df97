// A file replaced whole through a new file beside it, and the lock file that orders its writers.
#include "hub/filereplace.h"

#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/result.h"

// Replaces a small file whole and orders the processes that do so. replacefile() writes the text
// beside the target and renames it over, so a failure before the rename leaves the old content as
// it was. It takes no lock itself: a caller that reads, changes and writes back holds a FileLock
// across all three steps, and asks held() first, since a constructor that got no lock still
// returns.
int replacefile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    std::remove(temporary.c_str());
#ifdef _WIN32
    FILE* file = fopen(temporary.c_str(), "wb");
#else
    // Created private, never readable by others even for a moment.
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FILE* file = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (descriptor >= 0 && file == nullptr) {
        close(descriptor);
    }
#endif
    if (file == nullptr) {
        printf("Cannot create %s.\n", temporary.c_str());
        return kFailure;
    }
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size() && fflush(file) == 0;
#ifndef _WIN32
    // On the disk before the rename, or a crash could leave the final name on incomplete content.
    written = written && fsync(fileno(file)) == 0;
#endif
    // fclose() stands first so that the file is closed even when a write failed.
    written = fclose(file) == 0 && written;
    if (!written) {
        printf("Cannot write %s.\n", temporary.c_str());
        std::remove(temporary.c_str());
        return kFailure;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        printf("Cannot rename %s to %s.\n", temporary.c_str(), path.c_str());
        std::remove(temporary.c_str());
        return kFailure;
    }
    return kSuccess;
}

FileLock::FileLock(const std::string& path) : path_(path + ".lock") {
#ifndef _WIN32
    for (;;) {
        descriptor_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor_ < 0) {
            printf("Cannot create %s.\n", path_.c_str());
            return;
        }
        if (flock(descriptor_, LOCK_EX) != 0) {
            printf("flock() failed on %s.\n", path_.c_str());
            release();
            return;
        }
        // flock() locks the open file, not its name: if the last holder unlinked it, a newcomer
        // could lock a fresh file at the same path, and both would go on at once.
        struct stat held {};
        struct stat named {};
        if (fstat(descriptor_, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return;
        }
        close(descriptor_);  // removed by its holder while this one waited
    }
#endif
}

FileLock::~FileLock() {
#ifndef _WIN32
    if (descriptor_ >= 0) {
        // Unlinked while still locked: after the release, the name could already be another
        // holder's.
        unlink(path_.c_str());
        release();
    }
#endif
}

bool FileLock::held() const {
#ifdef _WIN32
    return true;
#else
    return descriptor_ >= 0;
#endif
}

#ifndef _WIN32
void FileLock::release() {
    close(descriptor_);
    descriptor_ = -1;
}
#endif
