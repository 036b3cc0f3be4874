// The endpoint's sink on the Qt side: it reaches the camera views only by posted events (a
// camera's text as CameraTextEvent) and by callbacks that post. LiveServices wires it.
#pragma once
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "client/camera/endpoint/ep_ipcam.h"
#include "client/shell/services.h"

namespace orv::camera {

// Posts a camera's text to the object that shows its call; other notices go to callbacks the
// application sets (each is called on the SIP worker and must only post).
class QtEndpointSink : public EndpointSink {
 public:
  // The view showing call (nullptr: none); the selected view is used then.
  std::function<QObject*(int call)> viewForCall;
  std::function<QObject*()> selectedView;
  std::function<void(int index, int call)> onConnected, onAttention, onTalkOn, onTalkOff;
  std::function<void(int index)> onConnectForAttention, onReconnectDue;
  std::function<void()> onLamps;

  void cameraText(int call, std::string text) override;
  void sessionConnected(int index, int call) override;
  void lampsChanged() override;
  void attention(int index, int call) override;
  void talkState(int index, int call, bool active) override;
  void connectForAttention(int index) override;
  void reconnectDue(int index) override;
};

}  // namespace orv::camera
