// Feeds arbitrary "application/eps" NOTIFY bodies to the camera event decoder. A body that
// decodes must encode again into a body that decodes to the same values; texts stay within the
// sizes the identity record promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/camera/eps/eps_info.h"

using namespace orv::camera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  EpsInfo info;
  EpsIdentity id;
  if (!EPS_DecodeInfo(body, info, &id)) return 0;
  if (id.model.size() > 15 || id.hwVersion.size() > 7 || id.fwVersion.size() > 31) std::abort();
  (void)EpsDescribeCodec(info);
  (void)EpsDescribeCc(info);
  // What was read is what a camera would send again.
  EpsInfo marked = info;
  marked.mark[kEpsCodec] = kEpsMarkAllCodec;
  marked.mark[kEpsSys] = kEpsMarkAllSys & ~kEpsSysReboot;
  marked.mark[kEpsCc] = kEpsMarkAllCc;
  std::string again;
  EPS_EncodeInfo(marked, again);
  EpsInfo back;
  if (!EPS_DecodeInfo(again, back)) std::abort();
  if (back.bitrate != info.bitrate || back.resolution != info.resolution || back.di != info.di ||
      back.attention != info.attention || back.cntRx != info.cntRx)
    std::abort();
  return 0;
}
