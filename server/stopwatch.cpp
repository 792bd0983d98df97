// The stopwatch that times periodic keyframes, on the platform's high-resolution counter.
#include "server/stopwatch.h"

#include "common/platform.h"
#include "common/result.h"

int startstopwatch(Stopwatch& watch) {
    watch.frequency = counterfrequency();
    watch.start = countervalue();
    return watch.frequency > 0 ? kSuccess : kFailure;
}

double elapsedseconds(const Stopwatch& watch) {
    if (watch.frequency <= 0) {
        return 0.0;
    }
    return static_cast<double>(countervalue() - watch.start) / static_cast<double>(watch.frequency);
}
