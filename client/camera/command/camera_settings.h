// Typed camera settings: one record per reply of the command protocol, the reader that fills it
// from a reply and the Set command that sends it back, plus the rules the settings dialogs apply
// (line-speed presets, resolution lists, sensitivity triples, cruise step count).
//
// Text fields travel without quoting: a comma or a parenthesis inside a text would shift every
// field after it, so the builders drop those characters from texts (the dialogs do not accept
// them in the first place).
#pragma once
#include "client/camera/command/camera_command.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace orv::camera {

// The sixth argument of Set.video when the user set the values by hand (the line-speed presets
// carry 30, 45 or 60 there).
inline constexpr int kVideoByHand = 75;
// The fixed values of Set.MD and Set.DI: the one after the sensitivity values, and the flag
// before the action flags (MD) or after "invoke output" (DI) that the client always sends as 1.
inline constexpr int kMdSensitivityExtra = 5;
inline constexpr int kNotifyClient = 1;

// "QD7210.Reply.Q.Video": the six arguments of Set.video.
struct VideoParams {
  int resolution = 0;  // 1 QCIF, 4 CIF, 7 VGA, 10 D1
  int mode = 0;        // 0 VBR, 1 CBR
  int bitrate = 0;     // kbit/s
  int framerate = 0;
  int quality = 0;
  int origin = 0;      // where the values came from: kVideoByHand, or 30, 45 or 60 from a line-speed preset
  bool operator==(const VideoParams&) const = default;
};

// "QD7210.Reply.Q.color": the nine values of Set.color.
struct ColorParams {
  int brightness = 0, contrast = 0, saturation = 0, hue = 0;
  int reserved = 0;  // always sent as 0
  int autoExposure = 0, whiteBalance = 0, rotation = 0, frequency = 0;
  bool operator==(const ColorParams&) const = default;
};

// "QD7210.Reply.Query.net": the eight arguments of Set.net and the camera's current address.
struct NetParams {
  static constexpr size_t kMaxField = 64;
  std::string mode;  // "0" fixed IP, "1" DHCP, "2" PPPoE
  std::string ip, netmask, gateway, dns1, dns2, pppoeUser, pppoePassword;
  std::string currentIp;  // reply only
  bool operator==(const NetParams&) const = default;
};

// One detection area: enable flag and its rectangle (left, top, width, height in the 320 x 240
// picture of the area dialog).
struct MdArea {
  int enable = 0;
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const MdArea&) const = default;
};

enum class Sensitivity { Low = 0, Medium = 1, High = 2 };

// "QD7210.Reply.Query.MD": the 25 arguments of Set.MD.
struct MdParams {
  std::array<int, 3> sens{20, 20, 10};
  int sensitivityExtra = kMdSensitivityExtra;  // follows the three sensitivity values
  std::array<MdArea, 3> areas{};
  std::string notifyIp, notifyPhone;  // read from a reply and not used
  int notifyClient = kNotifyClient;   // the camera tells the client above of its events
  int invokeDo = 0, sendMail = 0, sendFtp = 0;
  // What the dialog compares: the single values and the three rectangles.
  bool sameSettings(const MdParams& o) const;
};

// "QD7210.Reply.Query.DI": the nine arguments of Set.DI.
struct DiParams {
  int enable = 0, trigger = 0;
  // Where Set.MD has the client's address and phone number; the client sends them empty and
  // does not read them.
  std::string notifyIp, notifyPhone;
  int invokeDo = 0, notifyClient = kNotifyClient, sendMail = 0, sendFtp = 0, outputType = 0;
  // The six values the user can change.
  bool sameSettings(const DiParams& o) const;
};

struct FtpParams {
  std::string server, user, password;
  bool operator==(const FtpParams&) const = default;
};

struct SmtpParams {
  std::string server, user, password, from, to, to2, to3, subject, message;
  bool operator==(const SmtpParams&) const = default;
};

// "QD7210.Reply.Query.PTZ.Preset": the names of presets 1 to 16.
struct PresetNames {
  static constexpr size_t kMaxName = 19;  // a name of 20 characters or more reads as empty
  std::array<std::string, 16> names;
};

// "QD7210.Reply.Query.PTZ.Cruise": dwell time and the sixteen steps, as texts ("" for none).
struct CruisePath {
  std::string dwell;
  std::array<std::string, 16> steps;
};

// Readers: nullopt when the reply is of another kind.
std::optional<VideoParams> parseVideoReply(const Reply& r);
std::optional<ColorParams> parseColorReply(const Reply& r);
std::optional<NetParams> parseNetReply(const Reply& r);
std::optional<MdParams> parseMdReply(const Reply& r);
std::optional<DiParams> parseDiReply(const Reply& r);
std::optional<FtpParams> parseFtpReply(const Reply& r);
std::optional<SmtpParams> parseSmtpReply(const Reply& r);
std::optional<PresetNames> parsePresetReply(const Reply& r);
std::optional<CruisePath> parseCruiseReply(const Reply& r);

// A text argument made safe to send: commas and parentheses removed.
std::string commandText(const std::string& s);

// Set commands.
std::string cmdSetVideo(const VideoParams& v);
std::string cmdSetColor(const ColorParams& c);
std::string cmdSetNet(const NetParams& n);
std::string cmdSetMd(const MdParams& m);
std::string cmdSetDi(const DiParams& d);
std::string cmdSetFtp(const FtpParams& f);
std::string cmdSetSmtp(const SmtpParams& s);

// Queries and PTZ commands.
inline constexpr const char* kQueryInfo = "QD7210.Query.INFO";
inline constexpr const char* kQueryVideo = "QD7210.Query.VideoParam";
inline constexpr const char* kQueryColor = "QD7210.Query.color";
inline constexpr const char* kQueryNet = "QD7210.Query.net";
inline constexpr const char* kQueryMd = "QD7210.Query.MD";
inline constexpr const char* kQueryDi = "QD7210.Query.DI";
inline constexpr const char* kQueryFtp = "QD7210.Query.ftp";
inline constexpr const char* kQuerySmtp = "QD7210.Query.smtp";
inline constexpr const char* kQueryPresets = "QD7210.Query.PTZ.Preset(0,)";
inline constexpr const char* kResetColor = "QD7210.Reset.color";
inline constexpr const char* kTriggerDo = "QD7210.Set.DO";
inline constexpr const char* kPtzFocus = "QD7210.Set.PTZ.OnePushAF()";
inline constexpr int kPresetSpeed = 32;  // the speed the preset dialog turns with

std::string cmdQueryCruise(int path);                          // path 1..5
std::string cmdPtzZoom(int how);                               // 1 in, 0 out, 2 (preset dialog)
std::string cmdPtzPresetGo(int preset);                        // 1..16
std::string cmdPtzPresetSave(int preset, const std::string& name);
std::string cmdPtzCruiseStop();
std::string cmdPtzCruiseSave(const std::string& dwell, int path, const std::array<std::string, 16>& steps);
std::string cmdPtzAutoPan(bool start);

// The number of leading non-empty steps.
int cruiseStepCount(const std::array<std::string, 16>& steps);

// Line-speed presets "56k", "DSL", "Cable", "T1" (index 0..3).
inline constexpr int kLineSpeedCount = 4;
VideoParams lineSpeedPreset(int index);

// Sensitivity triples and the choice a triple stands for (Medium when it matches none).
std::array<int, 3> sensitivityValues(Sensitivity s);
Sensitivity sensitivityOf(const std::array<int, 3>& v);

// Resolution list of the device dialog for the payload type of the view's video: names, the
// index a reply's code selects (-1: the list is empty), the code of an index.
std::vector<std::string> resolutionNames(int payloadType);
int resolutionIndex(int payloadType, int code);
int resolutionCode(int index);

// Detection areas are dragged on a 320 x 240 picture: a rectangle stays within 270 x 190 and
// keeps at least 80 x 80. The area spanned by two corners of a drag, with those rules applied.
inline constexpr int kAreaPictureW = 320, kAreaPictureH = 240;
inline constexpr int kAreaMaxX = 270, kAreaMaxY = 190, kAreaMinSize = 80;
MdArea areaFromDrag(int x0, int y0, int x1, int y1, int enable);

// Bit rates of the device dialog in kbit/s; the index of the nearest listed rate.
inline constexpr std::array<int, 7> kBitrates{64, 128, 256, 384, 512, 768, 1024};
int bitrateIndex(int kbps);

}  // namespace orv::camera
