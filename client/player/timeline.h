#pragma once
// The player's timeline: a recording's motion events (recording/motion_events.h) as marks on the
// position slider, in pictures, and where "previous / next event" go. No Qt: the dialog draws
// what these compute.
#include <cstdint>
#include <optional>
#include <vector>

#include "recording/motion_events.h"

namespace orv::player {

// An event on the slider: its first and last picture (both included).
struct TimelineMark {
    uint32_t first = 0;
    uint32_t last = 0;
    bool operator==(const TimelineMark&) const = default;
};

// Events in pictures of a recording of pictureCount pictures at framesPerSecond; events that
// start after its end are left out, those that run past it end at its last picture.
std::vector<TimelineMark> timelineMarks(const std::vector<recording::MotionSpan>& events, double framesPerSecond,
                                        uint32_t pictureCount);
// The picture showing at ms, and the time of a picture, at framesPerSecond.
int64_t pictureAt(int64_t ms, double framesPerSecond);
int64_t pictureTimeMs(int64_t picture, double framesPerSecond);
// The first picture of the first mark that starts after position; none at the last.
std::optional<uint32_t> nextEvent(const std::vector<TimelineMark>& marks, uint32_t position);
// The first picture of the last mark that starts before position (a jump back from inside a
// mark's first second goes to the mark before it, as in any player).
std::optional<uint32_t> previousEvent(const std::vector<TimelineMark>& marks, uint32_t position,
                                      uint32_t slackPictures = 0);

}  // namespace orv::player
