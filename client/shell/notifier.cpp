/*
 * Sends desktop notifications over D-Bus and limits how often one camera's notices of a kind go
 * out. The constructor alone settles the connection; if it fails, notify() returns false from then
 * on. Otherwise notify() checks the interval, then the settings, and builds the message with the
 * picture packed as a NoticeImage. The answer arrives later in a watcher that counts and logs
 * errors, so true means sent, not shown.
 */
#include "client/shell/notifier.h"

#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"
#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QVariantMap>

#include <sys/stat.h>

#include <atomic>

namespace orv::client {

using orv::settings::GeneralConfig;
using orv::settings::Key;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Urgency hint values of the notification protocol.
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;

// Qt keeps connections by name, so the counter gives each notifier with a bus address a name of
// its own.
std::atomic<int> g_connections{0};

// The session names its bus in the environment, or the user's runtime folder holds its socket.
bool hasSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    return !runtime.isEmpty() && ::stat((runtime + QStringLiteral("/bus")).toLocal8Bit().constData(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

Key settingOf(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::Motion: return Key::NotifyMotion;
    case NoticeKind::Attention: return Key::NotifyAttention;
    default: return Key::NotifyRecordingFailed;
    }
}

QString summaryOf(NoticeKind kind, const QString& camera)
{
    switch (kind) {
    case NoticeKind::Motion: return txt(tx::NoticeMotion).arg(camera);
    case NoticeKind::Attention: return txt(tx::NoticeAttention).arg(camera);
    default: return txt(tx::NoticeRecordingFailed).arg(camera);
    }
}

}  // namespace

// The order and types of these fields form the D-Bus signature, so both operators must list them
// alike.
QDBusArgument& operator<<(QDBusArgument& arg, const NoticeImage& img)
{
    arg.beginStructure();
    arg << img.width << img.height << img.rowStride << img.hasAlpha << img.bitsPerSample << img.channels
        << img.data;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, NoticeImage& img)
{
    arg.beginStructure();
    arg >> img.width >> img.height >> img.rowStride >> img.hasAlpha >> img.bitsPerSample >> img.channels >>
        img.data;
    arg.endStructure();
    return arg;
}

// A null picture gives an empty NoticeImage. A wider one is scaled in proportion, 640x480 to
// 128x96; a narrower one keeps its size.
NoticeImage noticeImage(const QImage& picture)
{
    NoticeImage out;
    if (picture.isNull()) return out;
    QImage small = picture.width() > Notifier::kThumbnailWidth
                       ? picture.scaledToWidth(Notifier::kThumbnailWidth, Qt::SmoothTransformation)
                       : picture;
    // This format matches the defaults left standing in NoticeImage: three channels of 8 bits, no
    // alpha.
    small = small.convertToFormat(QImage::Format_RGB888);
    out.width = small.width();
    out.height = small.height();
    // QImage pads rows to a multiple of 4 bytes: 101 pixels take 303 bytes but have a stride of
    // 304. The receiver needs the stride to find the next row.
    out.rowStride = static_cast<int>(small.bytesPerLine());
    // The pixels are copied here, since small is gone when the function returns.
    out.data = QByteArray(reinterpret_cast<const char*>(small.constBits()), static_cast<qsizetype>(small.sizeInBytes()));
    return out;
}

Notifier::Notifier(std::string configPath, const QString& bus, QObject* parent)
    : QObject(parent), configPath_(std::move(configPath))
{
    // QtDBus can marshal the type inside a variant only once it is registered, so this comes
    // before any notice.
    qDBusRegisterMetaType<NoticeImage>();
    // The static timer starts at the first reading and is shared by all notifiers that keep this
    // default clock.
    nowMs_ = [] {
        static QElapsedTimer t = [] {
            QElapsedTimer e;
            e.start();
            return e;
        }();
        return static_cast<int64_t>(t.elapsed());
    };
    // An empty bus matches neither branch and leaves the notifier unconnected.
    if (bus == QLatin1String(kSessionBus)) {
        // Only a session that has a bus: without one, the D-Bus library would try to start a
        // bus of its own for the display, which would outlive the program.
        if (!hasSessionBus()) {
            orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "notifications: no session bus, none will be shown\n");
            return;
        }
        // Qt shares this connection across the process, so ownConnection_ stays false and the
        // destructor leaves it open.
        QDBusConnection c = QDBusConnection::sessionBus();
        connectionName_ = c.name();
        connected_ = c.isConnected();
    } else if (!bus.isEmpty()) {
        connectionName_ = QStringLiteral("orvane-notify-%1").arg(++g_connections);
        ownConnection_ = true;
        connected_ = QDBusConnection::connectToBus(bus, connectionName_).isConnected();
    }
    if (!connected_)
        orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "notifications: no D-Bus connection, none will be shown\n");
}

Notifier::~Notifier()
{
    if (ownConnection_) QDBusConnection::disconnectFromBus(connectionName_);
}

bool Notifier::enabled(NoticeKind kind) const
{
    return GeneralConfig(configPath_).getInt(settingOf(kind)) != 0;
}

bool Notifier::notify(NoticeKind kind, const QString& camera, const QString& detail, const QImage& picture)
{
    if (!connected_) return false;
    const int64_t now = nowMs_();
    const auto key = std::make_pair(static_cast<int>(kind), camera);
    const auto it = last_.find(key);
    // After a notice at 5000 ms, one at 34999 is dropped and one at 35000 goes out. A camera
    // without an entry passes.
    if (it != last_.end() && now - it->second < kMinIntervalMs) return false;
    // Checked before the time is stored, so a kind that is turned off does not use up the
    // interval. Coming after the interval check, it spares a settings lookup for each repeated
    // report.
    if (!enabled(kind)) return false;
    last_[key] = now;

    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("orvane"));
    // The protocol wants a byte here, which uchar gives; an int would travel as another D-Bus
    // type.
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(kind == NoticeKind::Attention ? kUrgencyCritical : kUrgencyNormal));
    if (!picture.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(noticeImage(picture)));

    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                    QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    // Notify fixes this order: application, id to replace (0 for a new notice), icon, summary,
    // body, actions, hints, timeout. The uint and int casts keep the types its signature asks for.
    m << QStringLiteral("Orvane") << uint(0) << QStringLiteral("orvane") << summaryOf(kind, camera) << detail
      << QStringList() << hints << int(kExpireMs);
    QDBusConnection c(connectionName_);
    // As a child of the notifier, a watcher still waiting is deleted with it, so the lambda cannot
    // run on a destroyed object.
    auto* watcher = new QDBusPendingCallWatcher(c.asyncCall(m), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        if (w->isError()) {
            ++failed_;
            orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "notifications: Notify failed: %s\n",
                           w->error().message().toUtf8().constData());
        }
        // The watcher is still emitting its signal here, so its deletion waits for the event loop.
        w->deleteLater();
    });
    ++sent_;
    return true;
}

}  // namespace orv::client
