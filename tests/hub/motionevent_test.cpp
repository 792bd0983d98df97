// The JSON that every channel sends of an event.
#include "hub/motionevent.h"

#include <gtest/gtest.h>

// The phase is left unset at first, so this also pins that a new event counts as a start, whose
// end is written as null.
TEST(MotionEventJson, StartHasNoEndAndEndHasItsTime) {
    MotionEvent event;
    event.id = 7;
    event.camera = "door";
    event.startms = 1798690800123;  // 2026-12-31T04:20:00.123Z
    // Exactly halfway between 0.0312 and 0.0313 and exact in binary, so the four-decimal text
    // shows the tie going to the even digit.
    event.peakshare = 0.03125;
    event.peakbox = {0.1, 0.2, 0.3, 0.25};
    EXPECT_EQ(eventjson(event),
              "{\"id\": 7, \"camera\": \"door\", \"state\": \"start\", \"start\": "
              "\"2026-12-31T04:20:00.123Z\", \"end\": null, \"share\": 0.0312, \"box\": {\"x\": "
              "0.1000, \"y\": 0.2000, \"width\": 0.3000, \"height\": 0.2500}, \"picture\": "
              "\"/cam/door/events/7.jpg\"}");
    event.phase = MotionEvent::Phase::kEnd;
    // 61005 ms is 1 min 1.005 s, so 04:20:00.123 carries into the next minute as 04:21:01.128.
    event.endms = event.startms + 61005;
    EXPECT_NE(eventjson(event).find("\"state\": \"end\", \"start\": \"2026-12-31T04:20:00.123Z\", "
                                    "\"end\": \"2026-12-31T04:21:01.128Z\""),
              std::string::npos);
}
