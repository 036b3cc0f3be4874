// Feeds arbitrary datagrams through a camera view's audio receive path: the call's audio queue,
// the pass that takes up to 12 datagrams, decodes G.711 or G.729 by payload type and writes the
// sound output. Input: datagrams, each a 2-byte big-endian length and its bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "media/audio_device.h"
#include "media/audio_player.h"
#include "media/media_session.h"

using namespace orv::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediaTable table;
  MediaSession& s = table.use(0);
  auto device = std::make_unique<NullAudioDevice>();
  NullAudioDevice* dev = device.get();
  AudioPlayer player(std::move(device));
  if (!player.create()) std::abort();
  player.start();
  player.soundOn();
  ViewAudio audio(table, 0, &player, 0);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    {
      std::lock_guard g(table.tableLock());
      s.audioQueue.push(data + at, len);
    }
    at += len;
    if (audio.pass() > ViewAudio::kMaxPassBytes) std::abort();
    dev->advance(20);
  }
  while (audio.pass() > 0) dev->advance(20);
  player.stop();
  return 0;
}
