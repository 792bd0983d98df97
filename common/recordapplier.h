// Writing the pixel records of a delta payload into a picture's image data block.
#pragma once

#include <cstdint>

// Applies the `count` 7-byte records at `payload` to the image data block `block` of
// `blocksize` bytes: each record's three bytes replace the block bytes at its offset, from the
// last record to the first. Every record is checked before any is applied. 0 when all were
// applied; 1 after "Bad frame message: ...\n" when an offset lies outside 0 .. blocksize - 3,
// the block then unchanged.
int applypixelrecords(const uint8_t* payload, int count, uint8_t* block, int64_t blocksize);
