/*
 * Keeps the loaded cameras in slots 0 to count_ - 1, filled in order and emptied only all at once.
 * Callers' hooks hear of changes: the entry hook when a slot gains or loses its camera, the stop
 * hook when open media are to close. Both run with the mutex held.
 */
#include "client/camera/core/camera_table.h"

namespace orv::client {

void CameraTable::setStopHook(StopHook hook)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    stopHook_ = std::move(hook);
}

void CameraTable::setEntryHook(EntryHook hook)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    entryHook_ = std::move(hook);
    if (entryHook_)
        for (int i = 0; i < count_; ++i) entryHook_(i, &slots_[i]);
}

CameraTable::AddResult CameraTable::add(const CameraBookFields& fields)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    AddResult r;
    if (count_ >= kMaxCameras) return r;
    CameraEntry& e = slots_[count_];
    r.overwroteSession = e.mediaOpen;
    e = CameraEntry{};
    e.book = fields;
    r.index = count_++;
    if (entryHook_) entryHook_(r.index, &e);
    return r;
}

CameraEntry* CameraTable::get(int index)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (index < 0 || index >= count_) return nullptr;
    return &slots_[index];
}

void CameraTable::stop(int index)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (index < 0 || index >= count_) return;
    CameraEntry& e = slots_[index];
    if (!e.mediaOpen) return;
    // Cleared before the hook runs, so a hook that calls stop() for this slot again returns at the
    // check above.
    e.mediaOpen = false;
    if (stopHook_) stopHook_(index, e);
}

void CameraTable::stopAll()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (int i = 0; i < count_; ++i) stop(i);
}

void CameraTable::clear()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Must come before count_ drops to 0: stop() ignores any index outside the count. The nested
    // locking works because the mutex is recursive.
    stopAll();
    if (entryHook_)
        for (int i = 0; i < count_; ++i) entryHook_(i, nullptr);
    count_ = 0;
}

int CameraTable::count() const
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return count_;
}

std::optional<CameraEntry> CameraTable::snapshot(int index) const
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (index < 0 || index >= count_) return std::nullopt;
    return slots_[index];
}

}  // namespace orv::client
