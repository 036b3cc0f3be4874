// The camera endpoint as the shell sees it: EndpointService and GroupService on top of Endpoint,
// and a sink that reaches the camera views only by posted events (WM_USER+7 as CameraTextEvent).
//
// start() runs the stack start-up (DNS and STUN detection can take seconds) on a worker thread
// and returns at once; startSession() answers kErrState until the stack is up.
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
  std::function<void(int index)> onConnectForAttention;
  std::function<void()> onLamps;

  void cameraText(int call, std::string text) override;
  void sessionConnected(int index, int call) override;
  void lampsChanged() override;
  void attention(int index, int call) override;
  void talkState(int index, int call, bool active) override;
  void connectForAttention(int index) override;
};

class CameraServices final : public client::EndpointService, public client::GroupService {
 public:
  CameraServices(client::CameraTable& table, media::MediaDirectory& media);
  ~CameraServices() override;

  QtEndpointSink& sink() { return sink_; }
  Endpoint& endpoint() { return ep_; }
  // True once the stack start-up has finished (check startResult()).
  bool startFinished() const { return finished_; }
  int startResult() const { return result_; }

  // EndpointService
  int start(const client::EndpointSettings& s, QObject* target) override;
  void stop() override;
  int startSession(int index, client::CameraEntry& e) override;
  void endSession(int index, client::CameraEntry& e) override;
  int sendCommand(int index, client::CameraEntry& e, const std::string& text) override;

  // GroupService
  bool openTunnel(int index, client::CameraEntry& e) override;
  void subscribe(int index, client::CameraEntry& e) override;
  void release(client::CameraTable& table) override;

 private:
  QtEndpointSink sink_;
  Endpoint ep_;
  std::thread starter_;
  std::atomic<bool> finished_{false};
  std::atomic<int> result_{0};
};

}  // namespace orv::camera
