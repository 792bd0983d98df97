// The change scan: finding the pixels that changed between two frames, recording and painting
// them; the plain kernel and the vector kernels that match it.
#pragma once

#include <cstdint>
#include <vector>

// What a change scan compares, paints and writes: three image data blocks of one size and the
// room for its records.
struct ScanTarget {
    const uint8_t* current;   // the frame's block: compared, and copied into the records
    const uint8_t* previous;  // the reference frame's block: compared
    uint8_t* canvas;          // the preview's block: every changed group is painted green;
                              // nullptr: no preview to paint
    uint8_t* records;         // record k goes to records + 7k
    int threshold;            // a group has changed when its difference exceeds 3 x this
};

// How far a change scan has come. The message length says how many records are written:
// (length - 12) / 7.
struct ScanProgress {
    int64_t top;      // the groups at offsets top - 3, top - 6, ... (those >= 0) are still to visit
    uint32_t length;  // the message length reached, the 12-byte header included
};

// The change scan, from where `progress` stands. Visits the 3-byte groups at offsets top - 3,
// top - 6, ... down to the last one at or above 0; a group has changed when the sum of its three
// absolute byte differences between `current` and `previous` exceeds 3 x threshold. Each changed
// group gets a PixelRecord and is painted green (0, 255, 0) on `canvas` (if any), and the
// length grows by 7. After every group the length is tested against `budget`: the scan stops as
// soon as it is greater, with `top` at the offset of the group just visited, leaving the groups
// below it untouched. Otherwise it ends with every group visited. `records` must have room for
// min(budget - 5, 7 x groups) bytes beyond the length already reached, which the send buffer
// gives when budget <= the block size.
using ScanKernel = void (*)(const ScanTarget& target, uint32_t budget, ScanProgress& progress);

// The scan written the plain way, one group at a time.
void scanchangesplain(const ScanTarget& target, uint32_t budget, ScanProgress& progress);

// The fastest kernel this processor runs; the same records, stopping point and paint as the
// plain one.
void scanchanges(const ScanTarget& target, uint32_t budget, ScanProgress& progress);

// A kernel by name, for the tests and benchmarks that compare them.
struct NamedScanKernel {
    const char* name;
    ScanKernel kernel;
};

// Every kernel this processor can run, the plain one first and the fastest last.
std::vector<NamedScanKernel> scankernels();
