// The frame stamp of the link measurement: which 40 ms slot of the monotonic clock a frame was
// made in, painted into the frame as black and white cells and read back from the client's
// picture, so that the client's lag behind the live source can be measured from its picture.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

constexpr int kSlotMs = 40;  // one slot per frame of a 25 frames-a-second source

// The slot the monotonic clock (the same in every network namespace) is in now, and the time of
// the clock in milliseconds.
uint32_t currentslot();
double monotonicms();
// Sleeps until the monotonic clock reaches the start of `slot`.
void sleepuntilslot(uint32_t slot);

// Paints `slot` into the bottom-left corner of `picture` (8-bit, 3 channels, at least 256 x 16
// pixels): a row of 32 cells of 8 x 8 pixels holding the slot in Gray code, so that consecutive
// frames differ in one cell, and below it the same cells inverted.
void paintstamp(cv::Mat& picture, uint32_t slot);

// Reads the slot back from a picture painted by paintstamp() and then perhaps JPEG-coded. True
// with *slot set when both rows agree; false when they do not (no stamp there, or the cells
// were too damaged to read).
bool readstamp(const cv::Mat& picture, uint32_t* slot);
