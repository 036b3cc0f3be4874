/*
 * Converts between milliseconds and picture numbers and uses that to place motion events on the
 * slider. timelineMarks() sorts its result, and nextEvent() and previousEvent() depend on that
 * order.
 */
#include "client/player/timeline.h"

#include <algorithm>
#include <cmath>

namespace orv::player {

int64_t pictureAt(int64_t ms, double framesPerSecond)
{
    // A hair over the exact product, so that the time of a picture maps back to it.
    return int64_t(std::floor(double(ms) * framesPerSecond / 1000.0 + 1e-6));
}

int64_t pictureTimeMs(int64_t picture, double framesPerSecond)
{
    // Rounds up so that pictureAt() gives the same picture back: at 30 a second picture 1 is at 34
    // ms, while 33 ms would still be picture 0.
    return framesPerSecond > 0 ? int64_t(std::ceil(double(picture) * 1000.0 / framesPerSecond - 1e-6)) : 0;
}

std::vector<TimelineMark> timelineMarks(const std::vector<recording::MotionSpan>& events, double framesPerSecond,
                                        uint32_t pictureCount)
{
    std::vector<TimelineMark> marks;
    if (framesPerSecond <= 0 || pictureCount == 0) return marks;
    for (const recording::MotionSpan& e : events) {
        const int64_t first = pictureAt(e.startMs, framesPerSecond);
        if (first >= int64_t(pictureCount)) continue;
        // With 300 pictures at 30 a second, an event from 9000 to 12000 ms becomes 270 to 299.
        const int64_t last = std::min<int64_t>(pictureAt(e.endMs, framesPerSecond), int64_t(pictureCount) - 1);
        // An end before the start gives a mark of one picture.
        marks.push_back(TimelineMark{uint32_t(first), uint32_t(std::max(first, last))});
    }
    std::sort(marks.begin(), marks.end(), [](const TimelineMark& a, const TimelineMark& b) { return a.first < b.first; });
    return marks;
}

std::optional<uint32_t> nextEvent(const std::vector<TimelineMark>& marks, uint32_t position)
{
    for (const TimelineMark& m : marks)
        if (m.first > position) return m.first;
    return std::nullopt;
}

std::optional<uint32_t> previousEvent(const std::vector<TimelineMark>& marks, uint32_t position, uint32_t slackPictures)
{
    std::optional<uint32_t> found;
    for (const TimelineMark& m : marks)
        if (uint64_t(m.first) + slackPictures < position) found = m.first;
    return found;
}

}  // namespace orv::player
