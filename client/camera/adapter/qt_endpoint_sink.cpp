/*
 * Hands each notice of the endpoint straight to the callback set for it, on the calling thread; a
 * callback left empty drops its notice.
 */
#include "client/camera/adapter/qt_endpoint_sink.h"


namespace orv::camera {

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
  // Only the callback for the new state is tested, so either one may be left unset.
  auto& fn = active ? onTalkOn : onTalkOff;
  if (fn) fn(index, call);
}
void QtEndpointSink::connectForAttention(int index) {
  if (onConnectForAttention) onConnectForAttention(index);
}

void QtEndpointSink::reconnectDue(int index) {
  if (onReconnectDue) onReconnectDue(index);
}

}  // namespace orv::camera
