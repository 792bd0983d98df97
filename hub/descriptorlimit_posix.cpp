// The limit on open descriptors, raised through setrlimit().
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hub/descriptorlimit.h"

// Reads both limits first and returns silently when they cannot be read or the soft one has
// reached the hard one; raising it needs no privilege.
void raisedescriptorlimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        printf("setrlimit() failed: %s.\n", std::strerror(errno));
    }
}
