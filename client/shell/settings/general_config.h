// The client's settings file "./general_config.ini": every section and key with its type and
// default in one table, and typed access through ProfileFile (every call reads or writes the
// file; nothing is cached).
//
// Some keys have a second reader with another default or capacity (for instance the recorder
// reads [Recording] Loop Enable with default 0 where the general settings dialog uses 1); the
// table names that reader and its values, and the accessors take the reader as an argument.
//
// [SIP] SIPPASSWORD is a secret: the file is created owner-only (0600) and is made owner-only
// whenever a secret is written; the value is never put in logs (use forLog()).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile_file.h"

namespace orv::settings {

inline constexpr const char* kGeneralConfigFile = "./general_config.ini";

enum class Key {
  SipOn, StunOn, SipIp, SipDomain, Phone, SipPort, SipPassword, SipClientPort, StunIp, StunPort,
  SipUserName,
  Ethr,
  Lang,
  CaptionName, CaptionIp, CaptionStats, CaptionDateTime,
  RecordingPath, LoopEnable, MaxFileSize, RecPolicy,
  MdRecord, MdSnapshot, MdSnapshotNum, MdRecordTime,
  DeviceManual, DeviceLineSpeed,
  AutoReconnect,  // [General] AutoReconnect: call a camera again after an unasked end (0 off)
  // [Notifications]: desktop notifications of each kind (1 on, 0 off).
  NotifyMotion, NotifyAttention, NotifyRecordingFailed,
  // [Window]: the main window as it was left ("x,y,w,h", maximised, Layout, the one-view layout's
  // view, the last group) and whether that group is connected at start (0 off).
  WindowGeometry, WindowMaximized, WindowLayout, WindowSingleView, LastGroup, ConnectLastGroup,
  // [Keys] PushToTalk: the talk key talks while held (0: it switches talk-back on and off).
  PushToTalk,
  Count
};
inline constexpr size_t kKeyCount = static_cast<size_t>(Key::Count);

enum class Type { Int, Text };

// Who reads a key. Main is start-up, or the dialog that owns the key when start-up does not read it.
enum class Reader {
  Main,
  ConfigSip,      // DlgConfigSip: texts with capacity 32, ports as text (capacity 16, empty default)
  ConfigGeneral,  // DlgConfigGeneral
  Recorder,       // the recorder (Loop Enable 0, Max File Size "20")
  ShortPath,      // camera view, schedule trigger, recordings browser (Path read whole, as by Main)
};

struct KeyInfo {
  Key key;
  const char* section;
  const char* name;
  Type type;
  int intDefault;           // Type::Int
  const char* textDefault;  // Type::Text
  size_t capacity;          // read capacity of a text; 0 for integers and for texts read whole
  bool secret;
  // The second reader, if any, and what it uses instead.
  Reader altReader;
  Type altType;
  int altIntDefault;
  const char* altTextDefault;
  size_t altCapacity;
};

extern const KeyInfo kKeys[kKeyCount];
const KeyInfo& info(Key k);

// Language codes stored as [Language] lang.
enum : int { kLangEnglish = 0, kLangSimplifiedChinese = 4, kLangTraditionalChinese = 5, kLangJapanese = 6 };

// [Recording] recpolicy as the recorder applies it: which recording may replace a running one.
// (The general settings dialog lists the values as "Manual", "Scheduler" and "Event".)
enum RecordPolicy : int { kNothingReplaces = 0, kMotionReplaces = 1, kScheduleReplaces = 2 };

class GeneralConfig {
 public:
  explicit GeneralConfig(std::string_view path = kGeneralConfigFile);

  // With the reader's default; a text key read as an integer follows the profile integer rules.
  int getInt(Key k, Reader r = Reader::Main) const;
  // With the reader's default and capacity (an integer key's default as decimal text, or the
  // reader's own text default).
  std::string getText(Key k, Reader r = Reader::Main) const;
  bool has(Key k) const;

  bool setInt(Key k, int value);
  bool setText(Key k, std::string_view value);

  // Rules of the readers.
  // Start-up's phone number: missing gives "KZR"; present but empty gives the decimal text of
  // (milliseconds since start modulo 10000), for this run only (nothing is written back).
  std::string startupPhone(uint32_t tickMs) const;
  // [Recording] recpolicy, a RecordPolicy; negative values read as 0.
  int recordPolicy() const;
  // [Recording] Max File Size in bytes as the recorder uses it (megabytes x 1048576).
  int64_t maxFileSizeBytes() const;

  // A value as it may appear in a log: secrets are replaced by "********".
  static std::string forLog(Key k, std::string_view value);

  const ProfileFile& file() const { return file_; }

 private:
  void makeOwnerOnly() const;
  ProfileFile file_;
};

}  // namespace orv::settings
