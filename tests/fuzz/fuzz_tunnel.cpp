// Feeds an arbitrary GET byte stream to the tunnel frame reader in arbitrary read sizes (taken
// from the input itself): every read stays within what the reader asks for, every frame it
// returns fits its buffer, and the relay header written in front of a SIP payload reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the read size pattern; the rest is the stream.
  const unsigned pattern = data[0];
  ++data;
  --size;
  TunnelFrameReader r;
  size_t off = 0;
  unsigned step = 0;
  while (off < size) {
    size_t want = r.want();
    if (want == 0 || want > kTunnelRelayHeader + kTunnelMaxPayload) std::abort();
    size_t n = 1 + (pattern * 31u + step++ * 7u) % want;
    if (n > size - off) n = size - off;
    // Exact-size heap copy, so a read past the chunk is caught.
    std::vector<uint8_t> chunk(data + off, data + off + n);
    TunnelFrameReader::Event ev = r.feed(chunk.data(), chunk.size());
    off += n;
    if (ev == TunnelFrameReader::kFrame) {
      uint16_t len = r.payloadLength();
      if (len > kTunnelMaxPayload) std::abort();
      volatile uint8_t sink = 0;
      for (uint16_t i = 0; i < len; ++i) sink = sink + r.payload()[i];
      if (r.type() == TUNNEL_FRAME_SIP) {
        uint16_t src = r.srcPort();
        TunnelRelayHeader h{7, 9, src};
        tunnelWriteRelayHeader(r.relayArea(), h);
        TunnelRelayHeader back;
        if (!tunnelReadRelayHeader(r.relayArea(), kTunnelRelayHeader + len, back) && len > 0) std::abort();
        if (len > 0 && (back.handle != 9 || back.port != src)) std::abort();
      }
    } else if (ev == TunnelFrameReader::kBadHeader) {
      r.reset();
    }
  }
  return 0;
}
