#include "client/shell/settings/general_config.h"

#include <sys/stat.h>

namespace orv::settings {

namespace {
constexpr Reader M = Reader::Main;
constexpr Type I = Type::Int;
constexpr Type T = Type::Text;
}  // namespace

// section, key, type, integer default, text default, capacity, secret,
// second reader, its type, integer default, text default, capacity.
const KeyInfo kKeys[kKeyCount] = {
    {Key::SipOn, "SIP", "SIPON", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::StunOn, "SIP", "STUNON", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::SipIp, "SIP", "SIPIP", T, 0, "", 65, false, Reader::ConfigSip, T, 0, "", 32},
    {Key::SipDomain, "SIP", "SIPDOMAIN", T, 0, "", 65, false, Reader::ConfigSip, T, 0, "", 32},
    {Key::Phone, "SIP", "PHONE", T, 0, "KZR", 32, false, Reader::ConfigSip, T, 0, "", 32},
    {Key::SipPort, "SIP", "SIPPORT", I, 5060, nullptr, 0, false, Reader::ConfigSip, T, 0, "", 16},
    {Key::SipPassword, "SIP", "SIPPASSWORD", T, 0, "", 32, true, Reader::ConfigSip, T, 0, "", 32},
    {Key::SipClientPort, "SIP", "SIPCLIENTPORT", I, 5060, nullptr, 0, false, Reader::ConfigSip, T, 0, "", 16},
    {Key::StunIp, "SIP", "STUNIP", T, 0, "", 65, false, Reader::ConfigSip, T, 0, "", 32},
    {Key::StunPort, "SIP", "STUNPORT", I, 3478, nullptr, 0, false, Reader::ConfigSip, T, 0, "", 16},
    {Key::SipUserName, "SIP", "SIPUSERNAME", T, 0, "", 64, false, Reader::ConfigSip, T, 0, "", 32},
    {Key::Ethr, "NIC", "ETHR", T, 0, "", 256, false, M, T, 0, "", 256},
    {Key::Lang, "Language", "lang", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::CaptionName, "Caption", "Name", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::CaptionIp, "Caption", "IP", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::CaptionStats, "Caption", "Stats", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::CaptionDateTime, "Caption", "Date&Time", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::RecordingPath, "Recording", "Path", T, 0, "", 0, false, Reader::ShortPath, T, 0, "", 0},
    {Key::LoopEnable, "Recording", "Loop Enable", I, 1, nullptr, 0, false, Reader::Recorder, I, 0, nullptr, 0},
    {Key::MaxFileSize, "Recording", "Max File Size", T, 0, "1", 32, false, Reader::Recorder, T, 0, "20", 32},
    {Key::RecPolicy, "Recording", "recpolicy", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::MdRecord, "MD", "record", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::MdSnapshot, "MD", "snapshot", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::MdSnapshotNum, "MD", "snapshotnum", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::MdRecordTime, "MD", "recordtime", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::DeviceManual, "Device", "Manual", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::DeviceLineSpeed, "Device", "Line Speed", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::AutoReconnect, "General", "AutoReconnect", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::NotifyMotion, "Notifications", "Motion", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::NotifyAttention, "Notifications", "Attention", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::NotifyRecordingFailed, "Notifications", "RecordingFailed", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::WindowGeometry, "Window", "Geometry", T, 0, "", 64, false, M, T, 0, "", 64},
    {Key::WindowMaximized, "Window", "Maximized", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::WindowLayout, "Window", "Layout", I, 1, nullptr, 0, false, M, I, 1, nullptr, 0},
    {Key::WindowSingleView, "Window", "SingleView", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::LastGroup, "Window", "LastGroup", T, 0, "", 256, false, M, T, 0, "", 256},
    {Key::ConnectLastGroup, "Window", "ConnectLastGroup", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
    {Key::PushToTalk, "Keys", "PushToTalk", I, 0, nullptr, 0, false, M, I, 0, nullptr, 0},
};

const KeyInfo& info(Key k) { return kKeys[static_cast<size_t>(k)]; }

namespace {

struct Effective {
  Type type;
  int intDefault;
  std::string textDefault;
  size_t capacity;
};

Effective effective(const KeyInfo& ki, Reader r) {
  const bool alt = r != Reader::Main && r == ki.altReader;
  Effective e;
  e.type = alt ? ki.altType : ki.type;
  e.intDefault = alt ? ki.altIntDefault : ki.intDefault;
  const char* text = alt ? ki.altTextDefault : ki.textDefault;
  e.textDefault = e.type == Type::Int ? std::to_string(e.intDefault) : (text ? text : "");
  e.capacity = alt ? ki.altCapacity : ki.capacity;
  return e;
}

}  // namespace

GeneralConfig::GeneralConfig(std::string_view path) : file_(path) { file_.setPrivate(true); }

int GeneralConfig::getInt(Key k, Reader r) const {
  const KeyInfo& ki = info(k);
  const Effective e = effective(ki, r);
  int def = e.intDefault;
  if (e.type == Type::Text) {  // e.g. Max File Size: a number kept as text
    def = 0;
    const std::string& t = e.textDefault;
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') def = def * 10 + (t[i++] - '0');
  }
  return file_.getInt(ki.section, ki.name, def);
}

std::string GeneralConfig::getText(Key k, Reader r) const {
  const KeyInfo& ki = info(k);
  const Effective e = effective(ki, r);
  return file_.getString(ki.section, ki.name, e.textDefault, e.capacity);
}

bool GeneralConfig::has(Key k) const { return file_.hasKey(info(k).section, info(k).name); }

void GeneralConfig::makeOwnerOnly() const {
  struct stat st {};
  if (::stat(file_.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    ::chmod(file_.path().c_str(), st.st_mode & 0700);
}

bool GeneralConfig::setInt(Key k, int value) {
  const KeyInfo& ki = info(k);
  const bool ok = file_.writeInt(ki.section, ki.name, value);
  if (ok && ki.secret) makeOwnerOnly();
  return ok;
}

bool GeneralConfig::setText(Key k, std::string_view value) {
  const KeyInfo& ki = info(k);
  const bool ok = file_.writeString(ki.section, ki.name, value);
  if (ok && ki.secret) makeOwnerOnly();
  return ok;
}

std::string GeneralConfig::startupPhone(uint32_t tickMs) const {
  if (!has(Key::Phone)) return info(Key::Phone).textDefault;
  std::string phone = getText(Key::Phone);
  if (phone.empty()) phone = std::to_string(tickMs % 10000u);
  return phone;
}

int GeneralConfig::recordPolicy() const {
  const int v = getInt(Key::RecPolicy);
  return v < 0 ? 0 : v;
}

int64_t GeneralConfig::maxFileSizeBytes() const {
  return int64_t(getInt(Key::MaxFileSize, Reader::Recorder)) * 1048576;
}

std::string GeneralConfig::forLog(Key k, std::string_view value) {
  if (info(k).secret) return "********";
  return std::string(value);
}

}  // namespace orv::settings
