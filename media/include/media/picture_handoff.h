// Hand-off of finished pictures from a view's decode thread to the GUI thread.
//
// Three buffers: the decode thread draws into the back buffer and publishes it; the GUI thread
// takes the newest published picture into its front buffer. Neither side waits for the other
// beyond a pointer swap, and steady operation allocates nothing. The "new picture" notification
// is raised once per picture the GUI has not yet taken, so a slow GUI never collects a backlog.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace orv::media {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * 4 bytes per row, top row first (QImage::Format_RGB32)
  uint32_t sequence = 0;      // counts published pictures
};

class PictureHandoff {
 public:
  using Notify = std::function<void()>;

  // Called on the decode thread after a publish when the GUI has no untaken picture; the GUI
  // side typically posts a queued event to its view.
  void setNotify(Notify notify);

  // Decode thread: the buffer to draw into, sized for width x height.
  Picture& back(int width, int height);
  void publish();

  // GUI thread: moves the newest picture into front(); false when nothing new was published.
  bool take();
  const Picture& front() const { return front_; }

 private:
  std::mutex lock_;
  Picture back_, ready_, front_;
  bool fresh_ = false;
  uint32_t published_ = 0;
  Notify notify_;
};

}  // namespace orv::media
