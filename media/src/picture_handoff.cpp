/*
 * Passes pictures from a writer to a reader through three buffers that are swapped, not copied.
 * The writer fills the buffer from back and calls publish; the reader calls take. An untaken
 * picture is replaced by the newer one.
 */
#include "media/picture_handoff.h"

#include <utility>

namespace orv::media {

void PictureHandoff::setNotify(Notify notify) {
  std::lock_guard g(lock_);
  notify_ = std::move(notify);
}

Picture& PictureHandoff::back(int width, int height) {
  back_.width = width;
  back_.height = height;
  back_.bgra.resize(static_cast<size_t>(width) * height * 4);
  return back_;
}

void PictureHandoff::publish() {
  Notify notify;
  {
    std::lock_guard g(lock_);
    back_.sequence = ++published_;
    std::swap(back_, ready_);
    if (!fresh_) notify = notify_;
    fresh_ = true;
  }
  // Runs with the lock released, so the callback may call take itself.
  if (notify) notify();
}

bool PictureHandoff::take() {
  std::lock_guard g(lock_);
  if (!fresh_) return false;
  std::swap(front_, ready_);
  fresh_ = false;
  return true;
}

}  // namespace orv::media
