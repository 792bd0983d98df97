// The event store's rows: the columns selected and their values.
#include "hub/storerows.h"

// readevent() takes these by position, 0 to 11, so a column moved or added here must move there
// too.
const char* const kEventColumns =
    "SELECT id, camera, startms, endms, peakshare, boxx, boxy, boxwidth, boxheight, picture, "
    "clip, picturebytes + clipbytes FROM events";

StoredEvent readevent(const SqliteStatement& row) {
    StoredEvent event;
    event.id = static_cast<uint64_t>(row.integer(0));
    event.camera = row.text(1);
    event.startms = row.integer(2);
    // 0 marks an event still under way, which mend() closes.
    event.endms = row.integer(3);
    event.peakshare = row.decimal(4);
    event.peakbox = {row.decimal(5), row.decimal(6), row.decimal(7), row.decimal(8)};
    event.picture = row.integer(9) != 0;
    event.clip = row.integer(10) != 0;
    // Picture and clip together: 40000 and 900000 stored bytes read as 940000.
    event.bytes = row.integer(11);
    return event;
}

// Read by position, 0 to 5, in readsegment(); mend() goes by done, not endms, to tell an open
// segment.
const char* const kSegmentColumns = "SELECT id, camera, startms, endms, bytes, done FROM segments";

StoredSegment readsegment(const SqliteStatement& row) {
    StoredSegment segment;
    segment.id = static_cast<uint64_t>(row.integer(0));
    segment.camera = row.text(1);
    segment.startms = row.integer(2);
    segment.endms = row.integer(3);
    segment.bytes = row.integer(4);
    segment.done = row.integer(5) != 0;
    return segment;
}
