// Fuzz target: both settings loaders and the hub's cameras file reader read the same arbitrary
// bytes as their file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "hub/cameras.h"

namespace {

// A text setting must stay a zero-terminated text inside its field, whatever the file held.
void checktext(const char* field) {
    if (memchr(field, '\0', kConfigTextSize) == nullptr) {
        abort();
    }
}

// The path of an in-memory file that holds exactly `size` bytes of `data`; the loaders open it by
// name as they open a real settings file.
const char* memoryfile(const uint8_t* data, size_t size) {
    static const int file = memfd_create("settings", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    if (file < 0 || ftruncate(file, 0) != 0 ||
        pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
        abort();
    }
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = memoryfile(data, size);
    ServerConfig server;
    loadserverconfig(server, path);
    checktext(server.port);
    ClientConfig client;
    loadclientconfig(client, path);
    checktext(client.address);
    checktext(client.port);
    // Whatever the file holds, every camera read has a name the hub may use in a path.
    std::vector<CameraSettings> cameras;
    std::string message;
    if (loadcamerasfile(path, CameraSettings{}, &cameras, &message) == 0) {
        for (const CameraSettings& camera : cameras) {
            if (!validcameraname(camera.name) || camera.quality < 1 || camera.quality > 100) {
                abort();
            }
        }
    } else if (message.empty() || message.find('\n') != std::string::npos) {
        abort();  // a refusal is one line
    }
    return 0;
}
