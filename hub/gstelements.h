// GStreamer's elements that the hub's pipelines are made of, each with the Debian package that
// holds it, so that a missing one is named with what to install.
#pragma once

#include <vector>

struct NeededElement {
    const char* element;
    const char* package;
};

// The first of `elements` that GStreamer lacks; null when it has every one.
const NeededElement* missingelement(const std::vector<NeededElement>& elements);
