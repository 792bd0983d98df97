// GLib signal handlers whose data is a shared pointer, held for as long as the handler is
// connected, so that a late signal (from a client or a media being torn down) still finds it.
#pragma once

#include <glib-object.h>

#include <memory>

// Connects `handler` to `signal` of `instance` with a new reference to `shared` as its data,
// dropped when the handler goes.
template <typename T>
void connectshared(gpointer instance, const char* signal, GCallback handler,
                   const std::shared_ptr<T>& shared) {
    g_signal_connect_data(
        instance, signal, handler, new std::shared_ptr<T>(shared),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); },
        GConnectFlags(0));
}

// What the data of a handler connected by connectshared() points to.
template <typename T>
T& sharedof(gpointer data) {
    return **static_cast<std::shared_ptr<T>*>(data);
}
