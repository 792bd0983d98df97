// The pieces /stats.json and /metrics are made of: numbers, JSON objects of named values, and
// Prometheus' metrics and sample lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One named value: a kind of viewer, a kind of message, a figure of a group.
struct ByKind {
    const char* kind;
    uint64_t value;
};

std::string number(uint64_t value);

// {"mjpeg": 1, "ws": 2}
std::string jsonobject(const std::vector<ByKind>& values);

// One metric: its help and type lines, then `samples` (lines of "name{labels} value").
std::string metric(const char* name, const char* type, const char* help,
                   const std::string& samples);

// One sample line of `name` for each kind, after the labels `labels` when there are any:
// name{camera="door",kind="mjpeg"} 1
std::string samples(const char* name, const std::string& labels, const std::vector<ByKind>& values);

// The one sample line of `name` with `labels`: name{camera="door"} 1, or name 1 without labels.
std::string sample(const char* name, const std::string& labels, uint64_t value);
