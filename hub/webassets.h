// The hub's page and its files, compiled into the program from hub/web/.
#pragma once

#include <string_view>

struct WebAsset {
    std::string_view path;         // "/", "/app.js", "/wire.js", "/style.css"
    std::string_view contenttype;  // "text/html; charset=utf-8", "text/javascript", "text/css"
    std::string_view body;
};

// The asset served at `path`, or nullptr.
const WebAsset* findwebasset(std::string_view path);
