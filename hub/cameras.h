// The hub's cameras: their names, the --camera option and the cameras file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/motion.h"
#include "hub/recording.h"

struct HubOptions;

// One camera the hub serves: the OrrelinSrv it takes the stream of, and what may differ from one
// camera to another.
struct CameraSettings {
    std::string name;
    std::string host = "127.0.0.1";
    uint16_t port = 27254;
    int quality = 80;  // JPEG quality of the pictures the hub encodes for this camera
    MotionSettings motion;
    RecordSettings record;  // what its recorder writes; nothing without a data folder
};

// What validcameraname() takes, as a refusal says it.
constexpr const char* kCameraNameRule =
    "1 to 32 letters, digits, '-' or '_' beginning with a letter or a digit";

// True when `name` can name a camera: 1 to 32 bytes of letters, digits, '-' and '_', not
// beginning with '-' or '_', so that it is safe as it is in a URL's path, a file name, a metrics
// label and a message topic. Names are compared exactly (case matters).
bool validcameraname(std::string_view name);

// Splits "NAME,NAME..." (the cameras a user may see) into *names, each named once. False when
// the list is empty or holds a name validcameraname() refuses.
bool splitcameranames(std::string_view list, std::vector<std::string>* names);

// Reads "NAME=IPV4ADDRESS:PORT" (the value of --camera) into *camera, its quality
// `defaultquality`. Empty; or the one line that refuses it.
std::string parsecameraoption(std::string_view value, int defaultquality, CameraSettings* camera);

// Reads the cameras file at `path`: one camera a line, "NAME IPV4ADDRESS:PORT [key=value ...]"
// with the keys `quality=1..100`, `threshold=PERCENT`, `frames=N`, `end=SECONDS`,
// `ignore=X,Y,W,H[;X,Y,W,H...]`, `record=events|continuous|off`, `runup=SECONDS` and
// `after=SECONDS`, each camera's settings those of `defaults` but for the keys its
// line gives; '#' begins a comment, blank lines are passed over. Appends its cameras to *cameras,
// whose names its own may not repeat. 0; or 1 with *message the one line naming the file and
// what is wrong ("FILE line N: ..." for a line), *cameras left as it was. A file that names no
// camera is refused too.
int loadcamerasfile(const std::string& path, const CameraSettings& defaults,
                    std::vector<CameraSettings>* cameras, std::string* message);

// Adds the cameras of options->camerasfile, when one is named, to options->cameras. 0; or 1
// after the one line that says why they cannot be read, or that a camera records without a data
// folder.
int resolvecameras(HubOptions* options);
