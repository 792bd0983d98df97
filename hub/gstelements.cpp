// GStreamer's elements looked up by name.
#include "hub/gstelements.h"

#include <gst/gst.h>

// Asks GStreamer for each element's factory in turn; the result points into `elements` and lasts
// no longer than that vector.
const NeededElement* missingelement(const std::vector<NeededElement>& elements) {
    for (const NeededElement& plugin : elements) {
        GstElementFactory* factory = gst_element_factory_find(plugin.element);
        if (!factory) {
            return &plugin;
        }
        gst_object_unref(factory);
    }
    return nullptr;
}
