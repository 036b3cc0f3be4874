// The Qt side of a CameraSession: its notices as queued signals on the thread this object lives
// on (the GUI thread), whatever thread the session changed on. Views and dialogs connect to these
// and call the session directly for commands.
#pragma once
#include <QObject>
#include <QString>
#include <memory>
#include <mutex>

#include "client/camera/session/camera_session.h"

Q_DECLARE_METATYPE(orv::camera::Reply)
Q_DECLARE_METATYPE(orv::camera::SessionState)
Q_DECLARE_METATYPE(orv::camera::SessionStatus)

namespace orv::camera {

class SessionSignals : public QObject {
  Q_OBJECT
 public:
  explicit SessionSignals(std::shared_ptr<CameraSession> session, QObject* parent = nullptr);
  ~SessionSignals() override;

  CameraSession& session() const { return *session_; }
  const std::shared_ptr<CameraSession>& sessionPtr() const { return session_; }

 signals:
  void stateChanged(orv::camera::SessionState state, int call);
  void replyReceived(const orv::camera::Reply& reply);
  void modelChanged(const QString& model);
  void talkChanged(bool active);
  // Automatic reconnect: the next call in this many seconds (0: being placed).
  void reconnectIn(int seconds);
  // The call stands but none of the camera's media got through the NATs within waitedMs.
  void noMediaThroughNats(int call, int waitedMs);
  // What the user is told about the session changed.
  void statusChanged(const orv::camera::SessionStatus& status);
  // The camera called for attention in call (on), or that call for attention is over.
  void attentionChanged(int call, bool on);

 private:
  class Bridge;
  std::shared_ptr<CameraSession> session_;
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace orv::camera
