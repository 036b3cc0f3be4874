#pragma once
// ViewRecorders: the client's recorder service. One Recorder per camera view, sharing one list of
// recordings ("./rec.dat") and the recordings folder; the settings of sections "Recording" and
// "MD" are read at every start and every motion event. The recorders' events (writer threads)
// reach the views as queued calls on the GUI thread.
//
// Threads: every RecorderService method runs on the GUI thread. repairInBackground() runs its
// own short-lived worker, joined by the destructor.
#include "client/camera/core/services.h"
#include "recording/recorder.h"

#include <QObject>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace orv::client {

class ViewRecorders final : public QObject, public RecorderService {
    Q_OBJECT
public:
    static constexpr int kViews = 4;
    // base: the recordings folder ("<Path>OrvaneRec/"); configPath: the settings file.
    ViewRecorders(std::string base, std::string configPath = "./general_config.ini",
                  std::string recDat = "./rec.dat",
                  recording::RecordingStore::FreeSpaceFn freeSpace = recording::RecordingStore::systemFreeSpace);
    ~ViewRecorders() override;

    // The recorder that view i's decode thread feeds (null for a view number out of range).
    recording::Recorder* recorder(int view);

    bool isRecording(int view) const override;
    int startUntil(int view, const std::string& folder, const std::string& prefix, int64_t endTime) override;
    int startRecording(int view, const std::string& folder, const std::string& prefix) override;
    void stopRecording(int view) override;
    int snapshot(int view, const std::string& folder, const std::string& prefix) override;
    void setNotify(int view, std::function<void(const RecorderNotice&)> notify) override;
    std::string lastError(int view) const override;
    void motionEvent(int view, const std::string& folder, const std::string& prefix) override;

    // Repairs the recordings of rec.dat that a crash left without their index, on a worker.
    void repairInBackground();
    // Repairs now (the worker's job); returns the number of files repaired.
    int repairListed();

private:
    recording::RecorderSettings settings() const;
    void deliver(int view, const recording::RecorderEvent& e);
    bool valid(int view) const { return view >= 0 && view < kViews; }

    std::string configPath_;
    recording::RecordingStore store_;
    std::array<std::unique_ptr<recording::Recorder>, kViews> recorders_;
    std::array<std::function<void(const RecorderNotice&)>, kViews> notify_;
    std::array<std::string, kViews> lastError_;
    std::thread repair_;
    std::atomic<bool> quit_{false};
};

}  // namespace orv::client
