// The event store's rows as the store's files read them: the columns selected and their values.
#pragma once

#include "hub/eventstore.h"
#include "hub/sqlite.h"

// "SELECT <an event's columns> FROM events", for a row that readevent() reads.
extern const char* const kEventColumns;
StoredEvent readevent(const SqliteStatement& row);

// "SELECT <a segment's columns> FROM segments", for a row that readsegment() reads.
extern const char* const kSegmentColumns;
StoredSegment readsegment(const SqliteStatement& row);
