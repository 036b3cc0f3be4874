// Private state of the media stream manager (ms_system.cpp, ms_create.cpp).
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "media/ms_system.h"

namespace orv::media::ms {

struct State {
  bool initialised = false;
  std::recursive_mutex capLock;
  std::recursive_mutex streamLock;
  std::vector<MediaCap> caps;
  std::vector<std::unique_ptr<MediaStream>> streams;
  MsHandler audio, video, event;
  std::string ipv4, ipv6;
  uint32_t nextHandle = 1;
};

State& state();
// Sends a message to the handler of the instance's media type; -11 without a handler.
int send(MediaInstance* inst, int msg, void* param);
void destroyInstances(MediaStream* s);

}  // namespace orv::media::ms
