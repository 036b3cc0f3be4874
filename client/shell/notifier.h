#pragma once
// Desktop notifications through the freedesktop Notifications service
// (org.freedesktop.Notifications, method Notify): a camera's motion, its call button (attention)
// and a recording that failed, each with the camera's name and, when the view has a picture, a
// small copy of it (the "image-data" hint). Each kind can be turned off in the settings file
// ([Notifications] Motion, Attention, RecordingFailed); one camera's notices of one kind come at
// most once per kMinIntervalMs, since a camera reports motion again and again.
//
// Thread: GUI thread only. Notify is sent without waiting for its answer, so a slow or missing
// notification service never holds the window; a failed call is one debug line.
#include "client/shell/notice_kind.h"

#include <QDBusArgument>
#include <QImage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace orv::client {

// The "image-data" hint: (iiibiiay) width, height, row stride, alpha, bits per sample, channels,
// the pixels.
struct NoticeImage {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    bool hasAlpha = false;
    int bitsPerSample = 8;
    int channels = 3;
    QByteArray data;
};
QDBusArgument& operator<<(QDBusArgument& arg, const NoticeImage& img);
const QDBusArgument& operator>>(const QDBusArgument& arg, NoticeImage& img);

// The picture of a view as the hint carries it: RGB, at most kThumbnailWidth pixels wide.
NoticeImage noticeImage(const QImage& picture);

class Notifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kMinIntervalMs = 30000;
    static constexpr int kThumbnailWidth = 128;
    static constexpr int kExpireMs = 10000;
    static constexpr const char* kSessionBus = "session";

    // bus: kSessionBus for the user's session bus, or the address of a bus; configPath: the
    // settings file whose [Notifications] keys are read at each notice.
    Notifier(std::string configPath, const QString& bus, QObject* parent = nullptr);
    ~Notifier() override;

    // Sends the notice unless its kind is turned off or the camera had one of this kind within
    // kMinIntervalMs; true when it went out. camera: the name shown; detail: the body.
    bool notify(NoticeKind kind, const QString& camera, const QString& detail, const QImage& picture = {});
    // Whether the settings let this kind through.
    bool enabled(NoticeKind kind) const;
    // Milliseconds of a monotonic clock (tests drive their own).
    void setClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }
    // Notices sent and Notify calls the service answered with an error.
    int sent() const { return sent_; }
    int failed() const { return failed_; }

private:
    std::string configPath_;
    QString connectionName_;
    bool connected_ = false;
    bool ownConnection_ = false;  // a bus of its own address, closed with the notifier
    std::function<int64_t()> nowMs_;
    std::map<std::pair<int, QString>, int64_t> last_;  // (kind, camera) -> when its last notice went
    int sent_ = 0;
    int failed_ = 0;
};

}  // namespace orv::client

Q_DECLARE_METATYPE(orv::client::NoticeImage)
