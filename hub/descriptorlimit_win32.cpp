// Windows bounds its sockets by memory, not by a limit a process could raise: nothing to do.
#include "hub/descriptorlimit.h"

void raisedescriptorlimit() {}
