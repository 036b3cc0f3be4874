// Editing a call's own session description. The edits of media lines wait in the media record
// and take effect when the description is next sent (SipCallReinvite, SipCallUpdate, or an
// answer); the connection lines change at once. Media are named by their index in the
// description. Each command is refused (-7, on the worker) on a call without a description.
#pragma once

#include <cstdint>
#include <vector>

#include "sip/sdp_records.h"
#include "sip/stack_api.h"

// Connection address of the session (38) or of one media (39; "" = the session's). Only numeric
// IPv4 or IPv6 addresses are taken (-7 otherwise).
int SipCallSdpSessCLine(SipHandle inst, SipHandle call, const char* address);
int SipCallSdpMediaCLine(SipHandle inst, SipHandle call, int media, const char* address);
// Port of a media (40): the RTCP port becomes port + 1; port 0 stops and removes the stream.
int SipCallSdpMediaPort(SipHandle inst, SipHandle call, int media, uint16_t port);
// Payload list of a media (41), in order of preference (1..255 entries).
int SipCallSdpMediaPT(SipHandle inst, SipHandle call, int media, const std::vector<SdpPayload>& payloads);
// Packetization time in ms (42), TIAS bandwidth in bit/s (43), maximum packet rate of a video
// media (44), direction (37: SDP_DIR_* bits).
int SipCallSdpMediaPTime(SipHandle inst, SipHandle call, int media, int ptime);
int SipCallSdpMediaBandWidth(SipHandle inst, SipHandle call, int media, uint32_t bitsPerSecond);
int SipCallSdpMediaMaxPRate(SipHandle inst, SipHandle call, int media, uint32_t packetsPerSecond);
int SipCallSdpMediaDirection(SipHandle inst, SipHandle call, int media, int direction);
// Removes a media (45: port 0 from the next description on) or adds one (46) of `mediaType`
// (SDP_MEDIA_AUDIO or SDP_MEDIA_VIDEO) with `direction`, created through the media callbacks.
int SipCallSdpRemoveMedia(SipHandle inst, SipHandle call, int media);
int SipCallSdpAddMedia(SipHandle inst, SipHandle call, int mediaType, int direction);
