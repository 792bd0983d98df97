// Writing the pixel records of a delta payload into a picture's image data block.
#include "common/recordapplier.h"

#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/wire.h"

int applypixelrecords(const uint8_t* payload, int count, uint8_t* block, int64_t blocksize) {
    for (int index = 0; index < count; ++index) {
        const int32_t offset =
            loadint32le(payload + static_cast<int64_t>(index) * kPixelRecordSize);
        if (offset < 0 || offset > blocksize - kPixelBytes) {
            printf(
                "Bad frame message: pixel record offset %d lies outside the %lld-byte picture.\n",
                offset, static_cast<long long>(blocksize));
            return kFailure;
        }
    }
    // Last to first: within one message no offset repeats, so the order changes nothing but
    // which record of a repeated offset wins in a stream that breaks that rule (the first).
    for (int index = count - 1; index >= 0; --index) {
        const PixelRecord record =
            unpackpixelrecord(payload + static_cast<int64_t>(index) * kPixelRecordSize);
        memcpy(block + record.offset, record.bytes, kPixelBytes);
    }
    return kSuccess;
}
