// Stands in for the embedded page until it is built: a one-line page.
#pragma once

#include <string_view>

struct WebAsset {
    std::string_view path;
    std::string_view contenttype;
    std::string_view body;
};

inline const WebAsset* findwebasset(std::string_view path) {
    static const WebAsset page{"/", "text/html; charset=utf-8",
                               "<!doctype html><title>OrrelinHub</title>"
                               "<img src=\"/stream.mjpg\" alt=\"camera\">\n"};
    return path == "/" ? &page : nullptr;
}
