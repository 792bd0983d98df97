// The number of descriptors the hub may hold open: one for every viewer and RTSP client.
#pragma once

// Raises the soft limit on open descriptors to the hard one: the 1,024 a service gets by default
// run out long before the hub's other bounds do. Prints one line when the limit cannot be
// raised; the hub serves on within the old one. Windows has no such limit: there it does nothing.
void raisedescriptorlimit();
