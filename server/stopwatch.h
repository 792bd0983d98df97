// The stopwatch that times periodic keyframes, on the platform's high-resolution counter.
#pragma once

#include <cstdint>

struct Stopwatch {
    int64_t frequency = 0;  // counter ticks per second when started; 0: no valid rate
    int64_t start = 0;      // counter value when started
};

// Reads the counter's rate, then its value, into `watch`, replacing what it held. 0 on success;
// 1 when the rate cannot be had, which leaves `watch` unable to measure.
int startstopwatch(Stopwatch& watch);

// Seconds since `watch` was started. A stopwatch that cannot measure reports 0: nothing is ever
// overdue by it.
double elapsedseconds(const Stopwatch& watch);
