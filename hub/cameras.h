// The cameras one hub serves: their names, their servers and what may differ between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CameraSettings {
    std::string name;
    std::string host = "127.0.0.1";
    uint16_t port = 27254;
    int quality = 80;  // JPEG quality of the pictures the hub encodes for this camera
};

// True for 1 to 32 bytes of [A-Za-z0-9_-], not beginning with '-' or '_'.
bool validcameraname(std::string_view name);
// Parses "NAME=HOST:PORT" (--camera). Empty string; or the one-line refusal.
std::string parsecameraoption(std::string_view value, int defaultquality, CameraSettings* camera);
// Reads a cameras file. 0; or 1 with *message the one line naming file and line:
//   "FILE line N: ..." . Appends to *cameras.
int loadcamerasfile(const std::string& path, int defaultquality,
                    std::vector<CameraSettings>* cameras, std::string* message);
