// The endpoint's sink on the Qt side: it reaches the camera views only by callbacks that post.
// LiveServices wires it. A camera's texts do not pass here: they reach the views through the
// camera's session (SessionSignals).
#pragma once
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "client/camera/endpoint/ep_ipcam.h"
#include "client/camera/core/services.h"

namespace orv::camera {

// The endpoint's notices go to callbacks the application sets (each is called on the SIP worker
// and must only post).
class QtEndpointSink : public EndpointSink {
 public:
  std::function<void(int index, int call)> onConnected, onAttention, onTalkOn, onTalkOff;
  std::function<void(int index)> onConnectForAttention, onReconnectDue;
  std::function<void()> onLamps;

  void sessionConnected(int index, int call) override;
  void lampsChanged() override;
  void attention(int index, int call) override;
  void talkState(int index, int call, bool active) override;
  void connectForAttention(int index) override;
  void reconnectDue(int index) override;
};

}  // namespace orv::camera
