// The "eps" event package: the camera's reported state (EpsInfo) and the "application/eps" body
// form, encoded and decoded on the stack's grammar engine.
//
// A body is one line per element, each ended by CR LF:
//   codec: 7;.v_res=4;.v_kbps=512
//   sys: 3;.DI=1;.co_s=0
//   cc: 2;.a_user=1001@192.168.1.20
//   ep: 1;.no=7250;.hw_v=V2;.fw_v=1.0.0
// The element value is the sender's sequence number of that kind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::camera {

enum EpsKind : int { kEpsCodec = 0, kEpsSys = 1, kEpsCc = 2, kEpsKinds = 3 };

struct EpsInfo {
  // codec
  uint32_t videoCodec = 0;  // .v_t   0x1
  uint32_t audioCodec = 0;  // .a_t   0x2
  bool isCbr = false;       // .CBR   0x4
  uint32_t resolution = 0;  // .v_res 0x8
  uint32_t bitrate = 0;     // .v_kbps 0x10
  uint32_t frameRate = 0;   // .v_fps 0x20
  uint32_t pRatio = 0;      // .v_pfr 0x40
  uint32_t qValue = 0;      // .v_q   0x80
  // sys
  uint32_t di = 0;           // .DI 0x2
  std::string rebootUser;    // .reboot_user 0x1
  int32_t attention = 0;     // .co_s 0x4: 0 the camera calls for attention, 2 it is over
  // cc
  int32_t sipReg = 0;        // .sip_reg 0x1
  uint32_t cntRx = 0;        // .cnt_rx 0x2
  uint32_t cntTx = 0;        // .cnt_tx 0x4
  std::string aUser;         // .a_user 0x8: user@host of the talk-back owner
  // One mark word per kind: the fields that changed (decoder) or are to be sent (encoder).
  uint32_t mark[kEpsKinds] = {0, 0, 0};
};

inline constexpr uint32_t kEpsMarkAllCodec = 0xFF;
inline constexpr uint32_t kEpsMarkAllSys = 0x7;
inline constexpr uint32_t kEpsMarkAllCc = 0xF;
inline constexpr uint32_t kEpsSysReboot = 0x1, kEpsSysDi = 0x2, kEpsSysAttention = 0x4;
inline constexpr uint32_t kEpsCcAUser = 0x8;

// The camera's identity from the "ep" element.
struct EpsIdentity {
  std::string model;      // .no, up to 15 characters
  std::string hwVersion;  // .hw_v, up to 7
  std::string fwVersion;  // .fw_v, up to 31
};

// Writes the marked fields of every kind whose mark word is not 0, in the order codec, cc, sys;
// each kind's line carries the next value of its process-wide 16-bit sequence counter. Returns
// the length appended (0 when nothing was marked).
size_t EPS_EncodeInfo(const EpsInfo& info, std::string& out);

// Decodes a body into info: a field's mark bit is set when its value changed (sys fields: when
// present). The "ep" element fills identity when given. A body that does not parse changes
// nothing and returns false.
bool EPS_DecodeInfo(std::string_view body, EpsInfo& info, EpsIdentity* identity = nullptr);

// Sequence counters (tests).
uint16_t EpsSequence(EpsKind kind);

// Debug texts of the marked fields ("\t\tBitrate = %u\n" ...), in the order the client logs them.
std::string EpsDescribeCodec(const EpsInfo& info);
std::string EpsDescribeCc(const EpsInfo& info);

}  // namespace orv::camera
