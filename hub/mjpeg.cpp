// The framing of /stream.mjpg: one multipart/x-mixed-replace response whose parts are JPEG
// pictures. Readers need a delimiter before the first part and CR LF after every delimiter.
#include "hub/mjpeg.h"

std::string mjpegresponsehead() {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: multipart/x-mixed-replace; boundary=" +
           std::string(kMjpegBoundary) +
           "\r\n"
           "Cache-Control: no-cache, no-store\r\n"
           "Connection: close\r\n"
           "\r\n";
}

std::string mjpegpartheader(size_t length) {
    return "--" + std::string(kMjpegBoundary) +
           "\r\n"
           "Content-Type: image/jpeg\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}
