#pragma once
// The listening side of the single-instance socket. It lives on the GUI thread: a socket notifier
// accepts connections and reads them without blocking; only peers of the same user are heard.
#include "client/shell/schedule_trigger.h"

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace orv::client {

class InstanceServer : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        Primary,    // this copy owns the name and listens
        Secondary,  // another copy owns it; it was asked to restore its window
        Failed,     // the socket could not be set up (this copy runs without it)
    };

    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Takes the instance lock (path + ".lock"). When another copy holds it, sends it "restore".
    Claim claim(const std::string& path);
    const std::string& path() const { return path_; }

signals:
    void restoreRequested();
    void triggerReceived(const orv::client::ScheduleTrigger& trigger);

private:
    struct Conn;
    void onAccept();
    void onReadable(int fd);
    void drop(int fd);

    std::string path_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* acceptNotifier_ = nullptr;
    std::map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace orv::client
