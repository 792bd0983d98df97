// The framing of /stream.mjpg: one multipart/x-mixed-replace response whose parts are JPEG
// pictures. Readers need a delimiter before the first part and CR LF after every delimiter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The boundary between parts, as the response head declares it.
constexpr std::string_view kMjpegBoundary = "orrelinframe";

// The head of the stream's response, up to and including its blank line.
std::string mjpegresponsehead();

// What comes before a JPEG of `length` bytes: the delimiter line, then the part's Content-Type
// and Content-Length and a blank line.
std::string mjpegpartheader(size_t length);

// What follows each JPEG: the CR LF that begins the next delimiter.
constexpr std::string_view kMjpegPartEnd = "\r\n";
