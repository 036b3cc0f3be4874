// The stack's callback interposer for the media stream manager.
#pragma once
#include "main/sipapi.h"

namespace orv::media {

// Answers the media callbacks (29 to 43) through the stream manager and passes every callback
// the application needs on to the instance's own function.
int _SIPInstanceCB(SipHandle inst, SipHandle call, void* userData, int msgType, void* payload);
// Makes _SIPInstanceCB the callback of every stack instance created afterwards.
int MediaStreamInstallInterposer();

}  // namespace orv::media
