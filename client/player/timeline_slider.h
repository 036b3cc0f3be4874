#pragma once
// TimelineSlider: the player's position slider with the recording's motion events drawn as
// marks along its groove and the part marked for export as a band under it.
//
// Thread: the GUI thread.
#include "client/player/timeline.h"

#include <QSlider>

#include <optional>
#include <vector>

namespace orv::client {

class TimelineSlider : public QSlider {
    Q_OBJECT
public:
    explicit TimelineSlider(QWidget* parent = nullptr);

    void setMarks(std::vector<player::TimelineMark> marks);
    const std::vector<player::TimelineMark>& marks() const { return marks_; }
    // The part to export, in pictures (either end may be unset).
    void setPart(std::optional<uint32_t> first, std::optional<uint32_t> last);
    std::optional<uint32_t> partFirst() const { return partFirst_; }
    std::optional<uint32_t> partLast() const { return partLast_; }
    // Forgets marks and part (another recording).
    void clearTimeline();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int xOf(uint32_t picture) const;

    std::vector<player::TimelineMark> marks_;
    std::optional<uint32_t> partFirst_, partLast_;
};

}  // namespace orv::client
