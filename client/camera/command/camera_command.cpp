/*
 * Builds command texts from numbers, splits reply texts into a name and a field list, and derives
 * from the INFO reply what the client offers for a model. A reply goes through readReply first,
 * which sets its kind; a parser then checks that kind and picks fields by position. Nothing here
 * reports malformed text: missing fields read as empty or 0.
 */
#include "client/camera/command/camera_command.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

namespace orv::camera {

std::string cmdSetVideo(int resolution, int mode, int kbps, int fps, int quality, int origin) {
  char b[128];
  std::snprintf(b, sizeof b, "QD7210.Set.video(%d,%d,%d,%d,%d,%d)", resolution, mode, kbps, fps, quality, origin);
  return b;
}

std::string cmdSetColor(int brightness, int contrast, int saturation, int hue, int autoExposure, int whiteBalance,
                        int rotation, int frequency) {
  // Eight ints at their longest (11 characters each) still fit; a longer format needs a larger
  // buffer.
  char b[160];
  std::snprintf(b, sizeof b, "QD7210.Set.color(%d,%d,%d,%d,%d,%d,%d,%d,%d)", brightness, contrast, saturation, hue,
                0, autoExposure, whiteBalance, rotation, frequency);
  return b;
}

std::string cmdPtzTurn(int direction, int speed) {
  char b[64];
  std::snprintf(b, sizeof b, "QD7210.Set.PTZ.Turn(%d,%d)", direction, speed);
  return b;
}

std::string cmdPtzCruiseStart(int path) {
  char b[64];
  std::snprintf(b, sizeof b, "QD7210.Set.PTZ.Cruise(1,1,%d,,,,,,,,,,,,,,,,)", path);
  return b;
}

namespace {
struct NameKind {
  const char* name;
  ReplyKind kind;
};
// Some names say "Query" and others "Q". The whole name is compared, so each must stand here in
// full.
const NameKind kReplies[] = {
    {"QD7210.Reply.Query.INFO", ReplyKind::Info},         {"QD7210.Reply.Q.Video", ReplyKind::Video},
    {"QD7210.Reply.Q.color", ReplyKind::Color},           {"QD7210.Reply.Query.net", ReplyKind::Net},
    {"QD7210.Reply.Query.MD", ReplyKind::Md},             {"QD7210.Reply.Query.DI", ReplyKind::Di},
    {"QD7210.Reply.Query.ftp", ReplyKind::Ftp},           {"QD7210.Reply.Query.smtp", ReplyKind::Smtp},
    {"QD7210.Reply.Query.PTZ.Preset", ReplyKind::PtzPreset}, {"QD7210.Reply.Query.PTZ.Cruise", ReplyKind::PtzCruise},
};
}  // namespace

Reply readReply(std::string_view text) {
  Reply r;
  if (text == kMotionEvent) {
    r.kind = ReplyKind::MotionEvent;
    r.name = kMotionEvent;
    return r;
  }
  size_t open = text.find('(');
  if (open == std::string_view::npos) {
    r.name = std::string(text);
  } else {
    r.name = std::string(text.substr(0, open));
    std::string_view rest = text.substr(open + 1);
    // Takes off the closing parenthesis without checking for it: "NAME(1,64,)" leaves "1,64,".
    if (!rest.empty()) rest.remove_suffix(1);
    r.list = std::string(rest);
  }
  for (const auto& nk : kReplies)
    if (strcasecmp(r.name.c_str(), nk.name) == 0) r.kind = nk.kind;
  return r;
}

// Walks over n-1 commas, then takes the text up to the next one. In "1,,64," field 2 is empty,
// field 3 is "64" and field 4 is empty.
std::string Reply::field(int n) const {
  size_t pos = 0;
  for (int i = 1; i < n; ++i) {
    size_t c = list.find(',', pos);
    if (c == std::string::npos) return {};
    pos = c + 1;
  }
  if (pos > list.size()) return {};
  size_t c = list.find(',', pos);
  // A last field without its comma reads as empty.
  if (c == std::string::npos) return {};
  return list.substr(pos, c - pos);
}

// Leading digits are enough: "15x" reads as 15. A caller cannot tell a missing field from a real
// 0.
int Reply::number(int n) const {
  std::string f = field(n);
  return static_cast<int>(std::strtol(f.c_str(), nullptr, 10));
}

// Needs no closing comma and keeps later ones: "a,b,c" after comma 1 gives "b,c".
std::string Reply::restAfter(int n) const {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t c = list.find(',', pos);
    if (c == std::string::npos) return {};
    pos = c + 1;
  }
  return list.substr(pos);
}

std::optional<CameraInfo> parseInfoReply(const Reply& r) {
  if (r.kind != ReplyKind::Info) return std::nullopt;
  CameraInfo info;
  info.sipRegistered = r.number(1) != 0;
  info.firmwareVersion = r.field(2);
  info.usersConnected = r.number(3);
  info.outgoingCalls = r.number(4);
  info.hardwareVersion = r.field(5);
  info.cameraId = r.restAfter(5);
  // "A_7231_B" and "A_7231" both give "7231"; without an underscore the model stays empty.
  size_t a = info.hardwareVersion.find('_');
  if (a != std::string::npos) {
    size_t b = info.hardwareVersion.find('_', a + 1);
    info.model = info.hardwareVersion.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  return info;
}

// A model not named here gets PTZ, while an empty one keeps the defaults, without PTZ.
ModelFeatures modelFeatures(const std::string& model) {
  ModelFeatures f;
  if (model.empty() || model == "7210" || model == "7211") return f;
  if (model == "7250" || model == "7251") {
    f.talkAndOutput = true;
    return f;
  }
  f.ptz = true;
  if (model == "723X" || model == "7231" || model == "7232") f.imageAutoControls = false;
  return f;
}

// The flag is tested and then set in two steps, so calls from several threads need a common lock.
bool claimPending(bool& pending) {
  if (pending) return false;
  pending = true;
  return true;
}

}  // namespace orv::camera
