/*
 * Connects the camera endpoint to the window. Calls from the endpoint go out through optional
 * callbacks, and camera texts are posted as events to a view. In the other direction, start() runs
 * the endpoint's slow start on its own thread, and sessions and subscriptions are held back until
 * that thread has finished and the endpoint reports itself started.
 */
#include "client/camera/endpoint/camera_services.h"

#include <QCoreApplication>

#include "client/shell/camera_view.h"
#include "misc/log/log.h"
#include "net/tunnel.h"

namespace orv::camera {

void QtEndpointSink::cameraText(int call, std::string text) {
  QObject* view = viewForCall ? viewForCall(call) : nullptr;
  // A text whose call belongs to no view goes to the selected view; with neither, it is dropped.
  if (!view && selectedView) view = selectedView();
  if (!view) return;
  // postEvent takes ownership of the event and delivers it on the view's own thread, so this can
  // be called from another one.
  QCoreApplication::postEvent(view, new client::CameraTextEvent(call, std::move(text)));
}

void QtEndpointSink::sessionConnected(int index, int call) {
  if (onConnected) onConnected(index, call);
}
void QtEndpointSink::lampsChanged() {
  if (onLamps) onLamps();
}
void QtEndpointSink::attention(int index, int call) {
  if (onAttention) onAttention(index, call);
}
void QtEndpointSink::talkState(int index, int call, bool active) {
  auto& fn = active ? onTalkOn : onTalkOff;
  if (fn) fn(index, call);
}
void QtEndpointSink::connectForAttention(int index) {
  if (onConnectForAttention) onConnectForAttention(index);
}

CameraServices::CameraServices(client::CameraTable& table, media::MediaDirectory& media) : ep_(table, media, sink_) {}

CameraServices::~CameraServices() { stop(); }

int CameraServices::start(const client::EndpointSettings& s, QObject*) {
  // The thread stays joinable after its work ends, so a second start is refused until stop() has
  // joined it, even after a failed start.
  if (starter_.joinable()) return client::kErrState;
  finished_ = false;
  EndpointConfig cfg = endpointConfigFrom(s);
  // cfg is captured by copy because start() returns while the thread still uses it. The 0 returned
  // means only that the thread was launched.
  starter_ = std::thread([this, cfg] {
    result_ = ep_.start(cfg);
    finished_ = true;
    if (result_ != 0) SipLog(SIPLOG_MOD_APP, SIPLOG_ERR, "camera endpoint start failed: %d\n", result_.load());
  });
  return 0;
}

void CameraServices::stop() {
  // Joined first so that ep_.stop() never overlaps ep_.start(); stop() therefore waits for a start
  // in progress.
  if (starter_.joinable()) starter_.join();
  ep_.stop();
}

int CameraServices::startSession(int index, client::CameraEntry&) {
  // finished_ is set after a failed start too, hence the second test.
  if (!finished_ || !ep_.started()) return client::kErrState;
  return ep_.placeCall(index);
}

void CameraServices::endSession(int index, client::CameraEntry&) { ep_.endCall(index); }

int CameraServices::sendCommand(int index, client::CameraEntry&, const std::string& text) {
  return ep_.sendCommand(index, text) == 0 ? 0 : -1;
}

bool CameraServices::openTunnel(int, client::CameraEntry& e) {
  if (e.book.mode != client::kModeHttpTunnel) return true;
  uint32_t handle = 0;
  if (tunnelConnect(&handle, e.book.ip.c_str(), static_cast<uint16_t>(e.book.httpPort)) == 0 || handle == 0) {
    SipLog(SIPLOG_MOD_APP, SIPLOG_DEBUG, "log>Failed to execute command : tunnelclient connect\n");
    return false;
  }
  e.tunnel = static_cast<int>(handle);
  return true;
}

void CameraServices::subscribe(int index, client::CameraEntry&) {
  if (finished_ && ep_.started()) ep_.subscribe(index);
}

void CameraServices::release(client::CameraTable&) { ep_.releaseGroup(); }

}  // namespace orv::camera
