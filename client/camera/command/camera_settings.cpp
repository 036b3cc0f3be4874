/*
 * Reads a camera's settings replies into records and writes records back as command texts. A
 * parser gives nullopt for a reply of another kind, but fills missing fields with 0 or empty text.
 * On the way out, texts pass through commandText before they are joined, since a comma or
 * parenthesis inside one would shift the arguments after it. Position is the only thing that
 * identifies an argument, so the order of a field list is part of the protocol. The remaining
 * functions convert between protocol values and list positions, levels or rectangles, and keep no
 * state.
 */
#include "client/camera/command/camera_settings.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <variant>

namespace orv::camera {
namespace {

// Empty arguments keep their place: "a", "" and "b" give name(a,,b). Unlike in replies, no comma
// follows the last argument.
std::string join(const char* name, const std::vector<std::string>& args) {
  std::string out = name;
  out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += args[i];
  }
  out += ')';
  return out;
}

std::string num(int v) { return std::to_string(v); }

// The limit counts bytes, not characters.
std::string clip(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A field of a settings record: a number or a text.
template <class T>
using FieldOf = std::variant<int T::*, std::string T::*>;

// The record of a reply whose arguments 1, 2, 3... fill the given fields in that order: a number
// field takes the argument's number, a text field its text cut to maxText characters. nullopt
// when the reply is of another kind.
template <class T>
std::optional<T> readInOrder(const Reply& r, ReplyKind kind, std::initializer_list<FieldOf<T>> fields,
                             size_t maxText = std::string::npos) {
  if (r.kind != kind) return std::nullopt;
  T out;
  int arg = 1;
  for (const FieldOf<T>& f : fields) {
    // The type of the member pointer decides how the argument is read, so changing a field between
    // int and string in the record also changes its parsing.
    if (const auto* number = std::get_if<int T::*>(&f))
      out.*(*number) = r.number(arg);
    else
      out.*std::get<std::string T::*>(f) = clip(r.field(arg), maxText);
    ++arg;
  }
  return out;
}

}  // namespace

// The notify address and phone are not compared: records that differ only there count as the same.
bool MdParams::sameSettings(const MdParams& o) const {
  return sens == o.sens && sensitivityExtra == o.sensitivityExtra && areas == o.areas && notifyClient == o.notifyClient && invokeDo == o.invokeDo &&
         sendMail == o.sendMail && sendFtp == o.sendFtp;
}

// The notify address, phone and client flag are not compared.
bool DiParams::sameSettings(const DiParams& o) const {
  return enable == o.enable && trigger == o.trigger && invokeDo == o.invokeDo && sendMail == o.sendMail &&
         sendFtp == o.sendFtp && outputType == o.outputType;
}

std::optional<VideoParams> parseVideoReply(const Reply& r) {
  using V = VideoParams;
  return readInOrder<V>(r, ReplyKind::Video, {&V::resolution, &V::mode, &V::bitrate, &V::framerate, &V::quality,
                                              &V::origin});
}

// The reserved fifth field must stay in the list, or autoExposure and all after it would read one
// place too early.
std::optional<ColorParams> parseColorReply(const Reply& r) {
  using C = ColorParams;
  return readInOrder<C>(r, ReplyKind::Color, {&C::brightness, &C::contrast, &C::saturation, &C::hue, &C::reserved,
                                              &C::autoExposure, &C::whiteBalance, &C::rotation, &C::frequency});
}

// Every text is cut to kMaxField. The ninth field, currentIp, is only read; cmdSetNet sends the
// first eight.
std::optional<NetParams> parseNetReply(const Reply& r) {
  using N = NetParams;
  return readInOrder<N>(r, ReplyKind::Net, {&N::mode, &N::ip, &N::netmask, &N::gateway, &N::dns1, &N::dns2,
                                            &N::pppoeUser, &N::pppoePassword, &N::currentIp},
                        NetParams::kMaxField);
}

// Takes 25 fields: 1 to 4 sensitivity, 5 to 19 three areas of five, 20 to 25 the notices and
// actions. cmdSetMd writes the same order.
std::optional<MdParams> parseMdReply(const Reply& r) {
  if (r.kind != ReplyKind::Md) return std::nullopt;
  MdParams m;
  for (int i = 0; i < 3; ++i) m.sens[static_cast<size_t>(i)] = r.number(1 + i);
  m.sensitivityExtra = r.number(4);
  for (int a = 0; a < 3; ++a) {
    // The areas start at fields 5, 10 and 15.
    const int b = 5 + a * 5;
    m.areas[static_cast<size_t>(a)] = MdArea{r.number(b), r.number(b + 1), r.number(b + 2), r.number(b + 3),
                                             r.number(b + 4)};
  }
  m.notifyIp = r.field(20);
  m.notifyPhone = r.field(21);
  m.notifyClient = r.number(22);
  m.invokeDo = r.number(23);
  m.sendMail = r.number(24);
  m.sendFtp = r.number(25);
  return m;
}

// Here invokeDo comes before notifyClient, the reverse of the motion reply; cmdSetDi keeps this
// order too.
std::optional<DiParams> parseDiReply(const Reply& r) {
  using D = DiParams;
  return readInOrder<D>(r, ReplyKind::Di, {&D::enable, &D::trigger, &D::notifyIp, &D::notifyPhone, &D::invokeDo, &D::notifyClient,
                                           &D::sendMail, &D::sendFtp, &D::outputType});
}

std::optional<FtpParams> parseFtpReply(const Reply& r) {
  using F = FtpParams;
  return readInOrder<F>(r, ReplyKind::Ftp, {&F::server, &F::user, &F::password});
}

std::optional<SmtpParams> parseSmtpReply(const Reply& r) {
  using S = SmtpParams;
  return readInOrder<S>(r, ReplyKind::Smtp, {&S::server, &S::user, &S::password, &S::from, &S::to, &S::to2,
                                             &S::to3, &S::subject, &S::message});
}

// Field 1 tells the form of the reply: 0 brings sixteen names in fields 2 to 17, 1 brings a single
// name, which goes to names[0]. With another value no name is filled in.
std::optional<PresetNames> parsePresetReply(const Reply& r) {
  if (r.kind != ReplyKind::PtzPreset) return std::nullopt;
  PresetNames p;
  auto name = [&](int n) {
    std::string s = r.field(n);
    // A name over the limit is dropped whole, not cut.
    return s.size() > PresetNames::kMaxName ? std::string() : s;
  };
  if (r.number(1) == 0) {
    for (int i = 0; i < 16; ++i) p.names[static_cast<size_t>(i)] = name(2 + i);
  } else if (r.number(1) == 1) {
    p.names[0] = name(2);
  }
  return p;
}

// Dwell is field 3 and the steps are fields 5 to 20. In the command of cmdPtzCruiseSave dwell is
// argument 2 instead, so the two layouts cannot share a field list.
std::optional<CruisePath> parseCruiseReply(const Reply& r) {
  if (r.kind != ReplyKind::PtzCruise) return std::nullopt;
  auto shortText = [&](int n) {
    std::string s = r.field(n);
    // A text of more than two characters is dropped whole, and cruiseStepCount then ends the path
    // at that step.
    return s.size() > 2 ? std::string() : s;
  };
  CruisePath c;
  c.dwell = shortText(3);
  for (int i = 0; i < 16; ++i) c.steps[static_cast<size_t>(i)] = shortText(5 + i);
  return c;
}

// Removes the characters that structure a command, and control characters: "a,b(1)" becomes "ab1".
// The cast to unsigned char keeps bytes from 0x80 up, such as those of UTF-8 text, which would be
// negative where char is signed.
std::string commandText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ',' && c != '(' && c != ')' && static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  return out;
}

std::string cmdSetVideo(const VideoParams& v) {
  return cmdSetVideo(v.resolution, v.mode, v.bitrate, v.framerate, v.quality, v.origin);
}

// The record's reserved value is not passed on; the overload called here sends 0 in its place.
std::string cmdSetColor(const ColorParams& c) {
  return cmdSetColor(c.brightness, c.contrast, c.saturation, c.hue, c.autoExposure, c.whiteBalance, c.rotation,
                     c.frequency);
}

std::string cmdSetNet(const NetParams& n) {
  const std::string* f[] = {&n.mode, &n.ip, &n.netmask, &n.gateway, &n.dns1, &n.dns2, &n.pppoeUser,
                            &n.pppoePassword};
  std::vector<std::string> a;
  for (const std::string* s : f) a.push_back(commandText(*s));
  return join("QD7210.Set.net", a);
}

std::string cmdSetMd(const MdParams& m) {
  std::vector<std::string> a;
  for (int s : m.sens) a.push_back(num(s));
  a.push_back(num(m.sensitivityExtra));
  for (const MdArea& ar : m.areas) {
    // The enable flag goes out as it is, even when the area has no size.
    a.push_back(num(ar.enable));
    const bool empty = ar.w <= 0 || ar.h <= 0;  // an area without size goes as four zeros
    for (int v : {ar.x, ar.y, ar.w, ar.h}) a.push_back(num(empty ? 0 : v));
  }
  a.push_back(commandText(m.notifyIp));
  a.push_back(commandText(m.notifyPhone));
  for (int v : {m.notifyClient, m.invokeDo, m.sendMail, m.sendFtp}) a.push_back(num(v));
  return join("QD7210.Set.MD", a);
}

std::string cmdSetDi(const DiParams& d) {
  return join("QD7210.Set.DI", {num(d.enable), num(d.trigger), commandText(d.notifyIp), commandText(d.notifyPhone),
                                num(d.invokeDo), num(d.notifyClient), num(d.sendMail), num(d.sendFtp), num(d.outputType)});
}

std::string cmdSetFtp(const FtpParams& f) {
  return join("QD7210.Set.ftp", {commandText(f.server), commandText(f.user), commandText(f.password)});
}

std::string cmdSetSmtp(const SmtpParams& s) {
  std::vector<std::string> a;
  for (const std::string* t : {&s.server, &s.user, &s.password, &s.from, &s.to, &s.to2, &s.to3, &s.subject,
                               &s.message})
    a.push_back(commandText(*t));
  return join("QD7210.Set.smtp", a);
}

std::string cmdQueryCruise(int path) { return "QD7210.Query.PTZ.Cruise(1," + num(path) + ")"; }

std::string cmdPtzZoom(int how) { return "QD7210.Set.PTZ.Zoom(" + num(how) + ")"; }

// The name argument stays, empty, after the last comma.
std::string cmdPtzPresetGo(int preset) { return "QD7210.Set.PTZ.Preset(0," + num(preset) + ",)"; }

std::string cmdPtzPresetSave(int preset, const std::string& name) {
  return "QD7210.Set.PTZ.Preset(1," + num(preset) + "," + commandText(name) + ")";
}

std::string cmdPtzCruiseStop() { return "QD7210.Set.PTZ.Cruise(0,,,,,,,,,,,,,,,,,,)"; }

// All sixteen steps are sent, but the count covers only those before the first empty one. Steps
// "3", "5", "", "7" give the count 2 and then 3,5,0,7, with 0 for each empty step after them.
std::string cmdPtzCruiseSave(const std::string& dwell, int path, const std::array<std::string, 16>& steps) {
  std::vector<std::string> a{"2", commandText(dwell), num(path), num(cruiseStepCount(steps))};
  for (const std::string& s : steps) a.push_back(num(static_cast<int>(std::strtol(s.c_str(), nullptr, 10))));
  return join("QD7210.Set.PTZ.Cruise", a);
}

std::string cmdPtzAutoPan(bool start) { return start ? "QD7210.Set.PTZ.AutoPan(1,1)" : "QD7210.Set.PTZ.AutoPan(0,1)"; }

int cruiseStepCount(const std::array<std::string, 16>& steps) {
  int n = 0;
  for (const std::string& s : steps) {
    if (s.empty()) break;
    ++n;
  }
  return n;
}

VideoParams lineSpeedPreset(int index) {
  static const VideoParams kPresets[kLineSpeedCount] = {
      {1, 1, 64, 10, 12, 30}, {1, 1, 256, 15, 10, 45}, {4, 1, 384, 20, 10, 60}, {4, 1, 512, 20, 9, 60}};
  // An index outside the table gives the first row.
  if (index < 0 || index >= kLineSpeedCount) index = 0;
  return kPresets[index];
}

std::array<int, 3> sensitivityValues(Sensitivity s) {
  switch (s) {
    case Sensitivity::Low: return {50, 50, 15};
    case Sensitivity::High: return {15, 10, 7};
    case Sensitivity::Medium: break;
  }
  // Medium, and a value outside the enum, end up here.
  return {20, 20, 10};
}

// All three numbers must match a level exactly. {50,50,15} is Low, while {50,50,14} matches none
// and reads as Medium, so writing the level back would replace such values.
Sensitivity sensitivityOf(const std::array<int, 3>& v) {
  for (Sensitivity s : {Sensitivity::Low, Sensitivity::Medium, Sensitivity::High})
    if (sensitivityValues(s) == v) return s;
  return Sensitivity::Medium;
}

// The position of a name is the index that resolutionIndex returns and resolutionCode takes, so
// the three must change together. Another payload type gives an empty list, matching the index -1.
std::vector<std::string> resolutionNames(int payloadType) {
  if (payloadType == 34) return {"QCIF", "CIF"};
  if (payloadType == 96 || payloadType == 99) return {"QCIF", "CIF", "VGA", "D1"};
  return {};
}

// With type 34 every code but 1 selects the second name. With 96 and 99 a code not listed selects
// index 2, and 10 and 11 share index 3.
int resolutionIndex(int payloadType, int code) {
  if (payloadType == 34) return code == 1 ? 0 : 1;
  if (payloadType == 96 || payloadType == 99) {
    if (code == 1) return 0;
    if (code == 4) return 1;
    if (code == 10 || code == 11) return 3;
    return 2;
  }
  return -1;
}

// Not a full inverse of resolutionIndex: code 11 reads as index 3 and goes back as 10. An index
// out of range, -1 included, gives 4.
int resolutionCode(int index) {
  static const int kCodes[] = {1, 4, 7, 10};
  return index >= 0 && index < 4 ? kCodes[index] : 4;
}

// The corners may come in any order and may lie outside the picture; each axis is handled by
// itself.
MdArea areaFromDrag(int x0, int y0, int x1, int y1, int enable) {
  // One side of the rectangle: ordered, inside [0, max], at least the minimum long.
  auto side = [](int a, int b, int max, int& pos, int& len) {
    int lo = std::min(a, b), hi = std::max(a, b);
    lo = std::clamp(lo, 0, max);
    hi = std::clamp(hi, 0, max);
    if (hi - lo < kAreaMinSize) {
      // A side that is too short grows upwards, and at the edge it is moved back inside. With a
      // maximum of 100 and a minimum length of 10, a drag from 97 to 99 gives 90 to 100. This
      // needs a maximum no smaller than the minimum length, or lo would turn negative.
      hi = std::min(lo + kAreaMinSize, max);
      lo = hi - kAreaMinSize;
    }
    pos = lo;
    len = hi - lo;
  };
  MdArea a;
  a.enable = enable;
  side(x0, x1, kAreaMaxX, a.x, a.w);
  side(y0, y1, kAreaMaxY, a.y, a.h);
  return a;
}

// Finds the nearest table entry. The comparison is strict, so of two equally near entries the
// earlier one wins.
int bitrateIndex(int kbps) {
  int best = 0;
  for (size_t i = 0; i < kBitrates.size(); ++i)
    if (std::abs(kBitrates[i] - kbps) < std::abs(kBitrates[static_cast<size_t>(best)] - kbps))
      best = static_cast<int>(i);
  return best;
}

}  // namespace orv::camera
