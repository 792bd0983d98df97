// Rewriting a small file whole, so that it is never seen half written, under a lock beside it.
#pragma once

#include <string>

// Writes `text` to `path` whole: to a new file beside it (PATH.new, mode 0600), flushed to the
// disk, then renamed over it. 0; or 1 after a one-line message, with the new file removed.
int replacefile(const std::string& path, const std::string& text);

// Holds the lock file beside a file (its path and ".lock") while it lives, so that programs that
// read, change and replace that file do so one after another. The last holder removes the lock
// file; whoever had opened it meanwhile takes the one made next. On Windows it takes no lock: the
// one file written so there is the users file, which that build has not.
class FileLock {
  public:
    // Waits for the lock on PATH.lock, creating it (mode 0600) when missing; see held().
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False after the one line saying why the lock could not be taken.
    bool held() const;

  private:
    [[maybe_unused]] const std::string path_;
#ifndef _WIN32
    void release();
    int descriptor_ = -1;
#endif
};
