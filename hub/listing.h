// The listings of the stored events and segments (/events.json, /segments.json): the query that
// pages through them between two times, and their JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/eventstore.h"

constexpr int kMostListed = 500;  // the most a query may ask for

// `text` as a time in milliseconds since the Unix epoch: those milliseconds themselves, or UTC
// as "2026-12-31T04:20:00Z" or "2026-12-31T04:20:00.123Z". Nullopt for anything else.
std::optional<int64_t> readlistingtime(std::string_view text);

// The listing the query of `target` asks for into *query (its cameras left as they are):
// `before` and `after` (times readlistingtime() reads, percent-encoded or not) bound the start,
// `limit` is 1 to kMostListed; other keys are passed over. False with one line in *problem for a
// value it cannot read.
bool readlistingquery(std::string_view target, StoreQuery* query, std::string* problem);

// The path of the page that follows a full page of `query` at `path`, whose last item began at
// `lastms`: "/cam/door/events.json?before=LASTMS&limit=50", its `after` kept.
std::string nextpage(std::string_view path, const StoreQuery& query, int64_t lastms);

// {"events": [...], "next": NEXT}, each event as eventjson() tells of it, "next" null when `next`
// is empty.
std::string eventlistjson(const std::vector<StoredEvent>& events, const std::string& next);

// {"segments": [{"id": 3, "camera": "door", "start": "...", "end": "...", "bytes": 1234,
//   "done": true, "clip": "/cam/door/segments/3.mp4"}], "next": NEXT}
std::string segmentlistjson(const std::vector<StoredSegment>& segments, const std::string& next);
