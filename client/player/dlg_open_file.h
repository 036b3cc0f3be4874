#pragma once
// DlgOpenFile: the recordings browser and player. Finds recordings and snapshots by camera
// folder, kind and date (local time), shows pictures scaled into the picture area and plays AVI
// recordings with their sound, with play/pause, fast forward (2x, then 4x), step, stop, a
// position slider that seeks to the key frame at or before the spot, and the total length.
// The slider shows the recording's motion events (its side file) as marks, with buttons to jump
// to the previous and next one; the start and end of a part are marked on it for Export, which
// writes the part (or the whole recording) as an MP4 clip in a DlgExport. The search can keep
// only recordings with motion events.
//
// Threads: the GUI thread runs the dialog. One player thread per opened recording owns the
// Playback (reader, decoders) and the dialog's own AudioPlayer; it wakes when the next picture
// or sound read is due or when a control changes, never on a fixed sleep. Decoded pictures reach
// the GUI thread as a copy under a small lock plus a queued call.
#include "client/player/playback.h"
#include "client/player/recordings_browser.h"
#include "client/player/timeline_slider.h"
#include "recording/clip_export.h"
#include "media/audio_player.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QImage>

#include <QString>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QCheckBox;
class QComboBox;
class QLocale;
class QDateEdit;
class QLabel;
class QPushButton;
class QSlider;
class QTreeWidget;
class QTimer;

namespace orv::client {

// A recording's capture time (local time) in the locale's date and time format, with the whole
// year and the seconds.
QString captureTimeText(std::time_t t, const QLocale& locale);

class DlgOpenFile : public QDialog {
    Q_OBJECT
public:
    static constexpr int kViewGuardMs = 1000;  // a second "View" within this time is ignored
    static constexpr int kPositionTimerMs = 200;

    // base: the recordings folder ("<Path>OrvaneRec/"). device: the sound output of the dialog's
    // own player (null: the system's, or silence without one).
    explicit DlgOpenFile(std::string base, QWidget* parent = nullptr,
                         std::unique_ptr<media::AudioDevice> device = nullptr);
    ~DlgOpenFile() override;

    void search();
    // Views the selected row (as the "View" button).
    void viewSelected();
    // Views a file: a picture is shown, an AVI recording is played.
    void viewFile(const std::string& path);
    void playPause();
    void fastForward();
    void stepOnce();
    void stopPlayback();
    void seekTo(int picture);
    // The part to export: from / to the picture showing now.
    void markStart();
    void markEnd();
    // Goes to the first picture of the previous / next motion event; false when there is none.
    bool previousEvent();
    bool nextEvent();
    // The export of the marked part (the whole recording without marks) of the recording played
    // last; nullopt when none was played.
    std::optional<recording::ExportRequest> exportRequest(const std::string& target) const;
    // Export..: asks where, then exports in a DlgExport (modal).
    void exportClip();
    // Starts the export to target in a window-modal DlgExport (exportClip shows it with exec())
    // that deletes itself when it closes; null when no recording was played (the user is told).
    class DlgExport* startExport(const std::string& target);

    // For tests and the status line.
    QString statusText() const;
    QImage shownPicture() const;
    player::Playback* playback() const { return playback_.get(); }
    bool playing() const { return thread_.joinable(); }
    QTreeWidget* results() const { return list_; }
    QComboBox* cameras() const { return camera_; }
    QComboBox* filter() const { return filter_; }
    QDateEdit* startDate() const { return from_; }
    QDateEdit* endDate() const { return to_; }
    QSlider* slider() const { return slider_; }
    TimelineSlider* timeline() const { return slider_; }
    QCheckBox* motionOnly() const { return motionOnly_; }
    QLabel* lengthLabel() const { return length_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void fillCameras();
    void startPlayer(const std::string& path);
    void endPlayer();
    void kick();
    void playerLoop(std::string path);
    void showImage(const QImage& img);
    void updatePosition();
    void setStatus(const QString& s);

    std::string base_;
    QComboBox* camera_ = nullptr;
    QComboBox* filter_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* picture_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* length_ = nullptr;
    TimelineSlider* slider_ = nullptr;
    QCheckBox* motionOnly_ = nullptr;
    double frameRate_ = 30.0;  // of the recording played (GUI thread's copy)
    QPushButton* play_ = nullptr;
    QTimer* positionTimer_ = nullptr;
    QElapsedTimer lastView_;
    std::string lastFile_;
    QImage shown_;

    std::unique_ptr<media::AudioPlayer> audio_;
    std::unique_ptr<player::Playback> playback_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool run_ = false;
    bool kick_ = false;
    QImage pending_;  // the newest decoded picture, under lock_
};

}  // namespace orv::client
