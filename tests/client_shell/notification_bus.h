/*
 * Gives a test a private D-Bus session bus with a notification service the test controls.
 * NotificationBus writes a bus configuration into its own temporary folder, starts dbus-daemon
 * with it, reads the address the daemon prints and registers a NotificationService there under the
 * freedesktop name and path. The service keeps the contents of the Notify calls it accepts. A test
 * checks ready, directs the sender to address and calls waitFor before it looks at service.seen.
 */
#pragma once
// A session bus of the test's own (dbus-daemon listening in a folder of the test) with the
// freedesktop notification service on it, played by the test: it records each Notify call.
#include "shell_fixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTest>
#include <QVariantMap>

#include <vector>

namespace shelltest {

struct Notice {
    QString app, summary, body;
    QVariantMap hints;
};

class NotificationService : public QDBusVirtualObject {
public:
    std::vector<Notice> seen;

    QString introspect(const QString&) const override
    {
        // Eight arguments in and one out, in step with the count that handleMessage checks.
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\"><method name=\"Notify\">"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
            "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
            "</method></interface>");
    }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
    {
        const QList<QVariant> a = m.arguments();
        if (m.member() != QLatin1String("Notify") || a.size() != 8) {
            // An error reply spares the caller a wait for its timeout. Returning true tells Qt
            // that the message has been dealt with.
            c.send(m.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("only Notify")));
            return true;
        }
        // Arguments 0, 3, 4 and 6 are the program's name, the summary, the body and the hints. The
        // hints arrive as an undecoded D-Bus map, hence the cast.
        seen.push_back({a[0].toString(), a[3].toString(), a[4].toString(),
                        qdbus_cast<QVariantMap>(a[6])});
        // The id is the count after the push, so the first notice gets 1 and none gets 0.
        c.send(m.createReply(QVariant::fromValue(static_cast<uint>(seen.size()))));
        return true;
    }
};

class NotificationBus {
public:
    static constexpr int kWaitMs = 10000;

    NotificationBus()
    {
        // Listening in the test's own folder, with no services to start on demand.
        writeAll(dir_.file("bus.conf"),
                 "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking the daemon stays the child that daemon_ can kill, and address output on
        // descriptor 1 is what daemon_ reads.
        daemon_.setArguments({QStringLiteral("--config-file=") + QString::fromStdString(dir_.file("bus.conf")),
                              QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--print-address=1")});
        daemon_.start();
        // Leaving here keeps ready false.
        if (!daemon_.waitForStarted(kWaitMs)) return;
        // Output may arrive in pieces, so this waits for a whole line. It also ends when the
        // daemon exits or stays silent for kWaitMs.
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(kWaitMs)) {
        }
        address = QString::fromUtf8(daemon_.readLine()).trimmed();
        QDBusConnection c = QDBusConnection::connectToBus(address, serverName());
        // True only when the connection, the service name and the object are all in place.
        ready = c.isConnected() && c.registerService(QStringLiteral("org.freedesktop.Notifications")) &&
                c.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &service);
    }
    ~NotificationBus()
    {
        // Qt keeps connections by name for the whole process. Without this, the next
        // NotificationBus would be given the old connection to a daemon that is gone.
        QDBusConnection::disconnectFromBus(serverName());
        daemon_.kill();
        daemon_.waitForFinished(kWaitMs);
    }
    // Waits until the service has seen n notices.
    bool waitFor(size_t n)
    {
        // Runs the event loop while waiting, which is what lets the Notify calls reach the
        // service.
        return QTest::qWaitFor([&] { return service.seen.size() >= n; }, kWaitMs);
    }

    QString address;
    bool ready = false;
    NotificationService service;

private:
    static QString serverName() { return QStringLiteral("test-notification-service"); }
    // Declared before daemon_ and so destroyed after it: the folder holds the socket and the
    // configuration the daemon uses.
    TempDir dir_;
    QProcess daemon_;
};

}  // namespace shelltest
