// The camera command protocol: command texts, the reply reader, the INFO reply and the rules that
// depend on the camera model.
//
// A command or reply is  name "(" arguments ")"  with names of dot-separated words after the
// family prefix "QD7210.". In a reply every field is followed by a comma, the last one included.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::camera {

inline constexpr const char* kCommandPrefix = "QD7210.";
inline constexpr const char* kMotionEvent = "QD7210.MDEVENT";

// Command texts with arguments.
std::string cmdSetVideo(int resolution, int mode, int kbps, int fps, int quality, int origin);
std::string cmdSetColor(int brightness, int contrast, int saturation, int hue, int autoExposure, int whiteBalance,
                        int rotation, int frequency);
std::string cmdPtzTurn(int direction, int speed);
std::string cmdPtzCruiseStart(int path);

enum class ReplyKind {
  None,  // unknown name: ignored
  MotionEvent,
  Info,
  Video,
  Color,
  Net,
  Md,
  Di,
  Ftp,
  Smtp,
  PtzPreset,
  PtzCruise,
};

// A reply split into its name and fields.
struct Reply {
  ReplyKind kind = ReplyKind::None;
  std::string name;
  std::string list;  // the field list: the text after "(" without its last character

  // Field n (1-based): the text up to its comma; a missing field reads as empty.
  std::string field(int n) const;
  // Decimal text to integer (empty or non-numeric: 0).
  int number(int n) const;
  // The whole list after the n-th comma.
  std::string restAfter(int n) const;
};

// Reads a text from a camera: "QD7210.MDEVENT" exactly, else a reply name compared without
// regard to case. Unknown names give ReplyKind::None.
Reply readReply(std::string_view text);

struct CameraInfo {
  bool sipRegistered = false;
  // Fields 2 and 4 are read and not shown. They stand where the event package has the firmware
  // version and the count of outgoing calls beside registration and incoming calls.
  std::string firmwareVersion;
  int usersConnected = 0;
  int outgoingCalls = 0;
  std::string hardwareVersion;
  std::string cameraId;
  std::string model;  // the second "_"-separated part of the hardware version
};
std::optional<CameraInfo> parseInfoReply(const Reply& r);

// What the client offers for a camera model.
struct ModelFeatures {
  bool ptz = false;              // PTZ panels, "Preset.." and "Cruise.."
  bool talkAndOutput = false;    // the side panel's talk-back and digital-output buttons
  bool imageAutoControls = true; // automatic exposure, white balance, frequency in the image dialog
};
ModelFeatures modelFeatures(const std::string& model);

// The pending-command rule of one camera: a command is sent only while none awaits its
// response. The response (or the end of the call) clears the flag.
// Returns true when the caller may send (and the flag is now set).
bool claimPending(bool& pending);

}  // namespace orv::camera
