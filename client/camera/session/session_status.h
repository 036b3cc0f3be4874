// What the user is told about a camera's session: a state with its reason. The session core
// keeps it (CameraSession::status); the view's title strip and the side panel's lamp show it.
// No Qt and no other header of the client: the window's code reads this record as it is.
#pragma once
#include <string>

namespace orv::camera {

enum class StatusKind {
  Idle,                // no call, nothing went wrong
  Calling,             // the call is placed, no answer yet
  Ringing,             // the camera said it rings
  Connected,           // the camera answered; its media flows
  Refused,             // the camera (or the SIP server) refused the call: code
  NoAnswer,            // it rang, but no answer came in time
  Unreachable,         // no address, no tunnel, or no response at all
  LoginFailed,         // the camera refused the password of the DTMF login
  RegistrationFailed,  // the SIP server refused our registration (code): calls through it fail
  Silent,              // the call stood but the camera's media fell silent
  NoDecoder,           // the camera's video needs a decoder this machine lacks (detail: which)
  Reconnecting,        // waiting seconds before the next call; reason: why the last one ended
  EndedByCamera,       // the camera hung up
};

// The kinds that tell of a failure (a red lamp).
inline bool isFailure(StatusKind k) {
  switch (k) {
    case StatusKind::Refused:
    case StatusKind::NoAnswer:
    case StatusKind::Unreachable:
    case StatusKind::LoginFailed:
    case StatusKind::RegistrationFailed:
    case StatusKind::Silent:
    case StatusKind::NoDecoder:
    case StatusKind::EndedByCamera:
      return true;
    default:
      return false;
  }
}

struct SessionStatus {
  StatusKind kind = StatusKind::Idle;
  int code = 0;                         // Refused, RegistrationFailed: the SIP status code
  int seconds = 0;                      // Reconnecting: seconds left
  StatusKind reason = StatusKind::Idle;  // Reconnecting: what ended the last call
  std::string detail;                   // NoDecoder: the video's codec ("MPEG-4")
  bool operator==(const SessionStatus&) const = default;
};

// A short English name of the kind, for logs and test messages.
inline const char* statusKindName(StatusKind k) {
  switch (k) {
    case StatusKind::Idle: return "idle";
    case StatusKind::Calling: return "calling";
    case StatusKind::Ringing: return "ringing";
    case StatusKind::Connected: return "connected";
    case StatusKind::Refused: return "refused";
    case StatusKind::NoAnswer: return "no answer";
    case StatusKind::Unreachable: return "unreachable";
    case StatusKind::LoginFailed: return "login failed";
    case StatusKind::RegistrationFailed: return "registration failed";
    case StatusKind::Silent: return "silent";
    case StatusKind::NoDecoder: return "no decoder";
    case StatusKind::Reconnecting: return "reconnecting";
    case StatusKind::EndedByCamera: return "ended by the camera";
  }
  return "?";
}

}  // namespace orv::camera
