/*
 * Searches a folder of recordings and snapshots, shows a chosen snapshot and plays a chosen
 * recording on a worker thread. viewFile() ends the old player before startPlayer() builds a new
 * Playback and starts playerLoop(), which steps it and hands pictures and widget updates to the
 * GUI thread as queued calls. The controls change playback_ first and then call kick(), so the
 * waiting loop wakes and sees the change. lock_ guards run_, kick_ and pending_. endPlayer() must
 * join the thread before it frees playback_. The part marked on slider_ becomes the limits of an
 * export.
 */
#include "client/player/dlg_open_file.h"

#include "client/player/dlg_export.h"
#include "client/player/timeline.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "platform/debug.h"
#include "recording/avi_reader.h"
#include "recording/motion_events.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QStyle>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <chrono>

namespace orv::client {

QString captureTimeText(std::time_t t, const QLocale& locale)
{
    // The locale's short date with the whole year, and its short time with the seconds.
    QString date = locale.dateFormat(QLocale::ShortFormat);
    // The look-arounds match exactly two y's, so "dd.MM.yy" becomes "dd.MM.yyyy" while a format
    // that already has "yyyy" is left alone.
    date.replace(QRegularExpression(QStringLiteral("(?<!y)yy(?!y)")), QStringLiteral("yyyy"));
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // Seconds go right after the minutes, in front of any AM/PM mark: "h:mm AP" becomes "h:mm:ss
    // AP". A format that already shows seconds is kept.
    if (!time.contains(QLatin1Char('s')))
        time.replace(QRegularExpression(QStringLiteral("(mm)")), QStringLiteral("\\1:ss"));
    return locale.toString(QDateTime::fromSecsSinceEpoch(t), date + QLatin1Char(' ') + time);
}

namespace {
// A steady clock keeps playback even when the system time is changed. Playback gets this same
// function as its clock, so its due times can be compared with it in playerLoop().
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole seconds only, with minutes running past 59: 65400 ms gives "1:05" and 3600000 ms gives
// "60:00".
QString clockText(int64_t ms)
{
    const int64_t s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QPushButton* button(const QString& text, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// A button with one of the style's media icons: drawn by the style, so no font has to carry a
// symbol for it.
QPushButton* iconButton(QStyle::StandardPixmap icon, const char* name, QWidget* parent)
{
    auto* b = button(QString(), name, parent);
    b->setIcon(parent->style()->standardIcon(icon));
    return b;
}
}  // namespace

// Takes over the audio device if one is given. Building the dialog fills the camera list but does
// not search; the file list stays empty until search() runs.
DlgOpenFile::DlgOpenFile(std::string base, QWidget* parent, std::unique_ptr<media::AudioDevice> device)
    : QDialog(parent), base_(std::move(base))
{
    setObjectName(QStringLiteral("DlgOpenFile"));
    setWindowTitle(txt(tx::OpenFileTitle));  // "Open File"
    resize(820, 520);

    // Without a given device the sound card is tried, and a null device stands in when it does not
    // open. audio_ therefore always has a device, and the player code needs no case for missing
    // sound.
    if (!device) {
        auto card = std::make_unique<media::PortAudioDevice>();
        if (card->open()) device = std::move(card);
        else device = std::make_unique<media::NullAudioDevice>();
    }
    audio_ = std::make_unique<media::AudioPlayer>(std::move(device));
    audio_->create();

    auto* top = new QGridLayout;
    camera_ = new QComboBox(this);
    camera_->setObjectName(QStringLiteral("CameraList"));
    filter_ = new QComboBox(this);
    filter_->setObjectName(QStringLiteral("FilterList"));
    // search() casts the index of the chosen entry straight to player::KindFilter, so the order
    // here must match the values of that enum.
    for (int e : {tx::All, tx::Recording, tx::Snapshot, tx::MotionDetect, tx::Scheduler}) filter_->addItem(txt(e));
    from_ = new QDateEdit(QDate(2005, 1, 1), this);
    from_->setObjectName(QStringLiteral("FromDate"));
    from_->setCalendarPopup(true);
    to_ = new QDateEdit(QDate::currentDate(), this);
    to_->setObjectName(QStringLiteral("ToDate"));
    to_->setCalendarPopup(true);
    auto* searchButton = button(txt(tx::Search), "SearchButton", this);
    motionOnly_ = new QCheckBox(txt(tx::MotionOnly), this);
    motionOnly_->setObjectName(QStringLiteral("MotionOnly"));
    top->addWidget(new QLabel(txt(tx::Camera), this), 0, 0);
    top->addWidget(camera_, 0, 1);
    top->addWidget(new QLabel(txt(tx::FilterBy), this), 0, 2);
    top->addWidget(filter_, 0, 3);
    top->addWidget(new QLabel(txt(tx::StartDate), this), 1, 0);
    top->addWidget(from_, 1, 1);
    top->addWidget(new QLabel(txt(tx::EndDate), this), 1, 2);
    top->addWidget(to_, 1, 3);
    top->addWidget(searchButton, 1, 4);
    top->addWidget(motionOnly_, 0, 4);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("FileList"));
    list_->setColumnCount(3);
    list_->setHeaderLabels({txt(tx::Filename), txt(tx::CaptureTime), txt(tx::Path)});
    // search() stores the path in this hidden column and viewSelected() reads it back, so the
    // column number must stay the same in all three places.
    list_->setColumnHidden(2, true);  // the full path
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->header()->setSectionsMovable(true);
    list_->setColumnWidth(0, 170);
    list_->setMinimumWidth(290);

    picture_ = new QLabel(this);
    picture_->setObjectName(QStringLiteral("Picture"));
    picture_->setMinimumSize(352, 288);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setStyleSheet(QStringLiteral("QLabel { background: black; }"));
    picture_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    slider_ = new TimelineSlider(this);
    slider_->setObjectName(QStringLiteral("Position"));
    // The slider stays off until playerLoop() has opened a file and knows how many pictures it
    // has.
    slider_->setEnabled(false);
    length_ = new QLabel(QStringLiteral("0:00 / 0:00"), this);
    length_->setObjectName(QStringLiteral("Length"));

    auto* viewButton = button(txt(tx::ViewFile), "ViewButton", this);
    play_ = iconButton(QStyle::SP_MediaPlay, "PlayButton", this);
    play_->setToolTip(txt(tx::PlayPause));
    auto* ffButton = iconButton(QStyle::SP_MediaSeekForward, "FastForwardButton", this);
    ffButton->setToolTip(txt(tx::FastForward));
    auto* stepButton = iconButton(QStyle::SP_MediaSkipForward, "StepButton", this);
    stepButton->setToolTip(txt(tx::Step));
    auto* stopButton = iconButton(QStyle::SP_MediaStop, "StopButton", this);
    stopButton->setToolTip(txt(tx::Stop));
    auto* previousEventButton = iconButton(QStyle::SP_ArrowLeft, "PreviousEventButton", this);
    previousEventButton->setToolTip(txt(tx::PreviousEvent));
    auto* nextEventButton = iconButton(QStyle::SP_ArrowRight, "NextEventButton", this);
    nextEventButton->setToolTip(txt(tx::NextEvent));
    auto* markStartButton = button(QStringLiteral("["), "MarkStartButton", this);
    markStartButton->setToolTip(txt(tx::MarkStart));
    auto* markEndButton = button(QStringLiteral("]"), "MarkEndButton", this);
    markEndButton->setToolTip(txt(tx::MarkEnd));
    auto* exportButton = button(txt(tx::ExportClip), "ExportButton", this);
    auto* closeButton = button(txt(tx::Close), "CloseButton", this);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("Status"));

    auto* controls = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(viewButton), static_cast<QWidget*>(play_), static_cast<QWidget*>(ffButton),
                       static_cast<QWidget*>(stepButton), static_cast<QWidget*>(stopButton),
                       static_cast<QWidget*>(previousEventButton), static_cast<QWidget*>(nextEventButton),
                       static_cast<QWidget*>(markStartButton), static_cast<QWidget*>(markEndButton),
                       static_cast<QWidget*>(exportButton)})
        controls->addWidget(w);
    controls->addStretch();
    controls->addWidget(closeButton);

    auto* right = new QVBoxLayout;
    right->addWidget(picture_, 1);
    auto* pos = new QHBoxLayout;
    pos->addWidget(slider_, 1);
    pos->addWidget(length_);
    right->addLayout(pos);
    right->addLayout(controls);

    auto* middle = new QHBoxLayout;
    middle->addWidget(list_);
    middle->addLayout(right, 1);

    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(middle, 1);
    all->addWidget(status_);

    connect(searchButton, &QPushButton::clicked, this, &DlgOpenFile::search);
    connect(viewButton, &QPushButton::clicked, this, &DlgOpenFile::viewSelected);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { viewSelected(); });
    connect(play_, &QPushButton::clicked, this, &DlgOpenFile::playPause);
    connect(ffButton, &QPushButton::clicked, this, &DlgOpenFile::fastForward);
    connect(stepButton, &QPushButton::clicked, this, &DlgOpenFile::stepOnce);
    connect(stopButton, &QPushButton::clicked, this, &DlgOpenFile::stopPlayback);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(previousEventButton, &QPushButton::clicked, this, [this] { previousEvent(); });
    connect(nextEventButton, &QPushButton::clicked, this, [this] { nextEvent(); });
    connect(markStartButton, &QPushButton::clicked, this, &DlgOpenFile::markStart);
    connect(markEndButton, &QPushButton::clicked, this, &DlgOpenFile::markEnd);
    connect(exportButton, &QPushButton::clicked, this, &DlgOpenFile::exportClip);
    // A drag seeks once, when the handle is let go, rather than at every value it passes.
    connect(slider_, &QSlider::sliderReleased, this, [this] { seekTo(slider_->value()); });
    // Clicks in the groove and keys arrive here instead. Qt emits this signal before the slider's
    // value is updated, so the zero timer puts off reading it until the new value is in place.
    // SliderMove is left out because a drag is handled on release.
    connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove) QTimer::singleShot(0, this, [this] { seekTo(slider_->value()); });
    });

    // The position is polled while a player exists: startPlayer() starts this timer and
    // endPlayer() stops it.
    positionTimer_ = new QTimer(this);
    positionTimer_->setInterval(kPositionTimerMs);
    connect(positionTimer_, &QTimer::timeout, this, &DlgOpenFile::updatePosition);

    fillCameras();
}

// The worker uses members of this dialog, so it has to be joined before they are destroyed.
DlgOpenFile::~DlgOpenFile() { endPlayer(); }

// A closed dialog can live on as an object, so playback ends here and not just in the destructor.
void DlgOpenFile::closeEvent(QCloseEvent* e)
{
    endPlayer();
    QDialog::closeEvent(e);
}

void DlgOpenFile::fillCameras()
{
    camera_->clear();
    camera_->addItem(txt(tx::All));  // "All"
    for (const std::string& c : player::cameraFolders(base_)) camera_->addItem(QString::fromStdString(c));
}

void DlgOpenFile::search()
{
    list_->clear();
    // Index 0 is the "All" entry and -1 means no selection; both search with an empty camera name.
    // Going by index avoids comparing folder names with a translated word.
    const std::string camera = camera_->currentIndex() <= 0 ? std::string() : camera_->currentText().toStdString();
    const QDate f = from_->date(), t = to_->date();
    const auto files = player::searchFiles(base_, camera, player::KindFilter(filter_->currentIndex()),
                                           {f.year(), f.month(), f.day()}, {t.year(), t.month(), t.day()});
    // Counts the rows really added, which can be fewer than the files found when the motion filter
    // is on.
    size_t shown = 0;
    for (const auto& file : files) {
        // Only recordings with motion events, when asked (the side file says).
        if (motionOnly_->isChecked() && !recording::hasMotionEvents(file.path)) continue;
        ++shown;
        auto* it = new QTreeWidgetItem(list_);
        it->setText(0, QString::fromStdString(file.name));
        it->setText(1, captureTimeText(file.time, QLocale()));
        it->setText(2, QString::fromStdString(file.path));
    }
    setStatus(shown == 1 ? txt(tx::OneFile) : txt(tx::FileCount).arg(shown));
}

void DlgOpenFile::viewSelected()
{
    QTreeWidgetItem* it = list_->currentItem();
    if (!it) return;
    // A second request within kViewGuardMs is dropped, so a burst of clicks does not restart the
    // player again and again. Dropped requests do not restart the timer, so steady clicking cannot
    // extend the guard.
    if (lastView_.isValid() && lastView_.elapsed() < kViewGuardMs) return;
    lastView_.start();
    viewFile(it->text(2).toStdString());
}

// The last three characters of the path, in any case, decide between picture and recording. A path
// with another ending changes nothing, not even the running playback.
void DlgOpenFile::viewFile(const std::string& path)
{
    const QString p = QString::fromStdString(path);
    const QString ext = p.right(3).toLower();
    if (ext == QLatin1String("bmp") || ext == QLatin1String("gif") || ext == QLatin1String("jpg")) {
        // The picture is loaded before the player is ended, so an unreadable snapshot leaves the
        // current playback running.
        QImage img(p);
        if (img.isNull()) {
            setStatus(txt(tx::CannotBeRead).arg(p));
            return;
        }
        endPlayer();
        showImage(img);
        setStatus(QStringLiteral("%1 (%2 x %3)").arg(QFileInfo(p).fileName()).arg(img.width()).arg(img.height()));
        return;
    }
    if (ext == QLatin1String("avi")) {
        endPlayer();
        // Replaying the same recording keeps its motion marks and marked part; another recording
        // starts with a clean timeline. lastFile_ also survives viewing a snapshot, so Play and
        // Export still refer to the last recording.
        if (lastFile_ != path) slider_->clearTimeline();
        lastFile_ = path;
        startPlayer(path);
    }
}

// No worker may exist when this is called, since assigning to a joinable std::thread ends the
// program. viewFile() and playPause() call endPlayer() first where needed.
void DlgOpenFile::startPlayer(const std::string& path)
{
    player::Playback::Output out;
    out.picture = [this](const uint8_t* bgra, int w, int h, uint32_t) {
        // The QImage only wraps the player's buffer, with w * 4 bytes to a row (1408 for a width
        // of 352). copy() gives it pixels of its own, as it is shown later on another thread.
        QImage img = QImage(bgra, w, h, w * 4, QImage::Format_RGB32).copy();
        {
            std::lock_guard<std::mutex> g(lock_);
            // Just one picture is held. When the GUI thread falls behind, a newer picture replaces
            // the waiting one instead of piling up.
            pending_ = std::move(img);
        }
        QMetaObject::invokeMethod(this, [this] {
            QImage img;
            {
                std::lock_guard<std::mutex> g(lock_);
                // The picture is taken out under the lock but scaled and shown after it is
                // released, so the worker is not held up by drawing. If an earlier queued call
                // already took the newest picture, this one finds a null image and does nothing.
                img = std::move(pending_);
                pending_ = QImage();
            }
            if (!img.isNull()) showImage(img);
        }, Qt::QueuedConnection);
    };
    out.sound = [this](const int16_t* pcm, size_t n) {
        // n counts 16-bit samples while write() takes bytes, so 160 samples are passed as 320
        // bytes.
        audio_->write(reinterpret_cast<const uint8_t*>(pcm), n * 2);
    };
    out.log = [](const std::string& line) { orv::debugWrite(line.c_str()); };
    playback_ = std::make_unique<player::Playback>(std::move(out), steadyMs);
    {
        // endPlayer() left run_ false, so it must be set again before the thread starts, or the
        // new loop would stop after its first step.
        std::lock_guard<std::mutex> g(lock_);
        run_ = true;
        kick_ = false;
    }
    play_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    setStatus(txt(tx::OpeningFile).arg(QString::fromStdString(path)));
    thread_ = std::thread([this, path] { playerLoop(path); });
    positionTimer_->start();
}

// Runs on the worker thread, so everything that touches a widget goes through a queued call. When
// the recording ends by itself the function returns, but thread_ stays joinable and playback_
// stays alive until endPlayer() is called.
void DlgOpenFile::playerLoop(std::string path)
{
    std::string why;
    const auto err = playback_->open(path, &why);
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    if (err != player::Playback::OpenError::None) {
        // The clean-up is posted because endPlayer() joins this very thread, which it cannot do
        // from inside itself. The texts are captured by value since the function returns before
        // they are shown.
        QMetaObject::invokeMethod(this, [this, name, why] {
            const QString text = txt(tx::NotPlayed).arg(name, QString::fromStdString(why));
            setStatus(text);
            ui::message(this, text);
            endPlayer();
        }, Qt::QueuedConnection);
        return;
    }
    const bool pictures = playback_->hasPictureDecoder();
    const uint32_t count = playback_->pictureCount();
    const double rate = playback_->frameRate();
    // The motion events are read here so that file access does not block the GUI thread.
    auto marks = player::timelineMarks(recording::readMotionEvents(path), rate, count);
    // The lambda is mutable so that the marks can be moved on into the slider rather than copied.
    QMetaObject::invokeMethod(this, [this, name, pictures, count, rate, marks = std::move(marks)]() mutable {
        frameRate_ = rate;
        slider_->setMarks(std::move(marks));
        // Pictures are numbered from 0, so 100 of them give the range 0 to 99. The test for zero
        // keeps the unsigned subtraction from wrapping round.
        slider_->setRange(0, int(count > 0 ? count - 1 : 0));
        slider_->setEnabled(count > 0);
        setStatus(pictures ? name : txt(tx::NoDecoderSoundOnly).arg(name));
    }, Qt::QueuedConnection);
    audio_->start();
    for (;;) {
        // step() runs without lock_, because the picture callback takes the same mutex and
        // std::mutex cannot be locked twice by one thread.
        const int64_t due = playback_->step();
        std::unique_lock<std::mutex> lk(lock_);
        if (!run_) break;
        // A negative due time means there is no moment to wait for: the loop leaves if playback
        // has ended, and otherwise sleeps until a control kicks it or the player is ended.
        if (due < 0) {
            if (playback_->ended()) break;
            cv_.wait(lk, [this] { return kick_ || !run_; });
        } else {
            const int64_t wait = due - steadyMs();
            // With due at 5040 and the clock at 5000 the loop sleeps up to 40 ms; a time already
            // past is stepped at once. A kick that came during step() has left kick_ set, so the
            // wait returns immediately and the kick is not lost.
            if (wait > 0) cv_.wait_for(lk, std::chrono::milliseconds(wait), [this] { return kick_ || !run_; });
        }
        // Cleared while lock_ is still held. A later kick sets it again for the next wait, and a
        // change made before it is seen by the next step().
        kick_ = false;
    }
    audio_->stop();
    QMetaObject::invokeMethod(this, [this] {
        play_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
        updatePosition();
    }, Qt::QueuedConnection);
}

// Call this after changing playback_, not before, or the loop may wake, step in the old state and
// go back to sleep. Setting the flag under the lock keeps the wake-up from slipping in between the
// loop's test and its wait.
void DlgOpenFile::kick()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        kick_ = true;
    }
    cv_.notify_all();
}

// Must run on the GUI thread. It does nothing without a thread, so it can be called repeatedly,
// and it also cleans up after a recording that ended by itself, because a finished thread is still
// joinable.
void DlgOpenFile::endPlayer()
{
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        run_ = false;
    }
    cv_.notify_all();
    // The loop uses playback_ without a lock of its own, so it must be gone before playback_ is
    // reset below.
    thread_.join();
    positionTimer_->stop();
    playback_.reset();
    play_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
}

void DlgOpenFile::playPause()
{
    if (!playback_ || !thread_.joinable() || playback_->ended()) {
        // After the end of a recording the old thread still has to be joined before startPlayer()
        // can assign a new one. Play then starts the last recording from its beginning.
        if (playback_ && thread_.joinable()) endPlayer();
        if (!lastFile_.empty()) startPlayer(lastFile_);
        return;
    }
    // Fast forward counts as playing, so the button pauses it; the next press goes on at normal
    // speed.
    const bool pause = playback_->state() == player::Playback::kPlaying || playback_->state() == player::Playback::kFastForward;
    playback_->setState(pause ? player::Playback::kPaused : player::Playback::kPlaying);
    play_->setIcon(style()->standardIcon(pause ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
    kick();
}

void DlgOpenFile::fastForward()
{
    if (!playback_ || !thread_.joinable()) return;
    playback_->fastForward();
    play_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    // The speed is read after fastForward() so that the status shows the new value.
    setStatus(txt(tx::FastForwardSpeed).arg(playback_->speed()));
    kick();
}

void DlgOpenFile::stepOnce()
{
    if (!playback_ || !thread_.joinable()) return;
    playback_->stepOnce();
    play_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    kick();
}

// Playback ends, but lastFile_ and the marks are kept, so Play can start the same recording again
// and a marked part can still be exported.
void DlgOpenFile::stopPlayback()
{
    endPlayer();
    QImage black(picture_->size(), QImage::Format_RGB32);
    black.fill(Qt::black);
    showImage(black);
    slider_->setValue(0);
    slider_->setEnabled(false);
}

void DlgOpenFile::seekTo(int picture)
{
    if (!playback_ || !thread_.joinable()) return;
    // A negative number becomes 0 first, since a cast of -1 to uint32_t would ask for picture
    // 4294967295.
    playback_->seek(uint32_t(std::max(0, picture)));
    kick();
}

namespace {
// The picture showing now: the one before the next to show.
uint32_t pictureShowing(const player::Playback& p) { return p.position() > 0 ? p.position() - 1 : 0; }
}  // namespace

void DlgOpenFile::markStart()
{
    if (!playback_) return;
    const uint32_t at = pictureShowing(*playback_);
    std::optional<uint32_t> last = slider_->partLast();
    // An end mark that would lie before the new start is dropped, leaving the part open to the
    // end: with an end at 80, a start at 90 clears it. A start at 80 keeps it and marks a single
    // picture.
    if (last && *last < at) last.reset();
    slider_->setPart(at, last);
}

void DlgOpenFile::markEnd()
{
    if (!playback_) return;
    const uint32_t at = pictureShowing(*playback_);
    std::optional<uint32_t> first = slider_->partFirst();
    // The same rule the other way round: with a start at 50, an end at 40 clears the start, so the
    // part runs from the beginning.
    if (first && *first > at) first.reset();
    slider_->setPart(first, at);
}

// The frame rate, cut to a whole number, serves as one second of pictures: 12.5 gives 12. Returns
// false and says so when there is no earlier event.
bool DlgOpenFile::previousEvent()
{
    if (!playback_) return false;
    // From inside an event's first second, back to the one before it.
    const auto to = player::previousEvent(slider_->marks(), playback_->position(), uint32_t(frameRate_));
    if (!to) {
        setStatus(txt(tx::NoMotionEvent));
        return false;
    }
    // Moving the slider at once saves waiting for the next timer tick. setValue() does not emit
    // sliderReleased, so the seek has to be asked for separately.
    slider_->setValue(int(*to));
    seekTo(int(*to));
    return true;
}

bool DlgOpenFile::nextEvent()
{
    if (!playback_) return false;
    // The search starts at the picture on screen, because position() is already one ahead: at
    // position 8, picture 7 is showing.
    const auto to = player::nextEvent(slider_->marks(), pictureShowing(*playback_));
    if (!to) {
        setStatus(txt(tx::NoMotionEvent));
        return false;
    }
    slider_->setValue(int(*to));
    seekTo(int(*to));
    return true;
}

// A mark that is not set leaves its limit at the request's default. With pictures 100 ms apart,
// marks on pictures 20 and 49 give a start of 2000 ms and, as picture 50 is due at 5000 ms, an end
// of 4999 ms.
std::optional<recording::ExportRequest> DlgOpenFile::exportRequest(const std::string& target) const
{
    if (lastFile_.empty()) return std::nullopt;
    recording::ExportRequest rq;
    rq.source = lastFile_;
    rq.target = target;
    if (slider_->partFirst()) rq.startMs = player::pictureTimeMs(*slider_->partFirst(), frameRate_);
    // The end mark includes its picture: the export ends before the first picture at or after
    // endMs, so endMs is the last millisecond before the next picture's time.
    if (slider_->partLast()) rq.endMs = player::pictureTimeMs(int64_t(*slider_->partLast()) + 1, frameRate_) - 1;
    // The file is opened just to find the container that suits its video; if that fails, the
    // default container stays.
    recording::AviReader reader;
    if (reader.open(lastFile_) == recording::AviReader::Error::None)
        rq.container = recording::containerFor(reader.videoHandler());
    return rq;
}

void DlgOpenFile::exportClip()
{
    if (lastFile_.empty()) {
        ui::message(this, txt(tx::NoRecordingOpen));
        return;
    }
    const std::string target = askExportTarget(lastFile_, this);
    if (target.empty()) return;
    // The dialog is still valid here even if the export is already done, since it can only close
    // once exec() delivers the worker's queued result.
    if (DlgExport* dlg = startExport(target)) dlg->exec();
}

// Returns a dialog whose export is already running, or null when there is no recording. It deletes
// itself on closing, so a caller must not delete it or keep the pointer after that.
DlgExport* DlgOpenFile::startExport(const std::string& target)
{
    const auto rq = exportRequest(target);
    if (!rq) {
        ui::message(this, txt(tx::NoRecordingOpen));
        return nullptr;
    }
    auto* dlg = new DlgExport(*rq, this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowModality(Qt::WindowModal);
    dlg->start();
    return dlg;
}

void DlgOpenFile::updatePosition()
{
    // The call that playerLoop() queues at its end can arrive after endPlayer() has freed the
    // player.
    if (!playback_) return;
    const uint32_t pos = playback_->position();
    // While the user drags the handle it is left alone, or each tick would pull it back to the
    // playing position.
    if (!slider_->isSliderDown()) slider_->setValue(int(pos));
    length_->setText(QStringLiteral("%1 / %2")
                         .arg(clockText(int64_t(pos) * playback_->intervalMs()), clockText(playback_->durationMs())));
}

void DlgOpenFile::showImage(const QImage& img)
{
    // The picture is kept at its own size for shownPicture(); only the copy on screen is stretched
    // to fill the label, without regard to its proportions.
    shown_ = img;
    picture_->setPixmap(QPixmap::fromImage(img.scaled(picture_->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

QImage DlgOpenFile::shownPicture() const { return shown_; }

void DlgOpenFile::setStatus(const QString& s) { status_->setText(s); }

QString DlgOpenFile::statusText() const { return status_->text(); }

}  // namespace orv::client
