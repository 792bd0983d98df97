// The event store's files on disk: written whole, sized, dated and removed, each failure named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `bytes` to `path` whole: to PATH.new, then renamed over it, so that a crash leaves
// either nothing or the whole file. Empty; or the failed call and its error ("write: No space
// left on device"), the new file removed.
std::string writewholefile(const std::string& path, const std::vector<uint8_t>& bytes);

// The size of the file at `path`; -1 when there is none.
int64_t filebytes(const std::string& path);
// When the file at `path` was last written, in milliseconds since the Unix epoch; -1 when there
// is none.
int64_t filemodifiedms(const std::string& path);
// Removes the file at `path`, if there is one.
void removefile(const std::string& path);
// Makes the folder `path` and those above it. Empty; or the failed call and its error.
std::string makefolders(const std::string& path);
// The bytes free to this user on the filesystem that holds `path`; -1 when statvfs fails.
int64_t freebyteson(const std::string& path);
