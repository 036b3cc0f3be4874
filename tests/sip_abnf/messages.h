// Test input shared by the engine's tests: the corpus messages and the RFC 4475 torture
// messages, and the header lines of a message.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"

namespace testmsg {

// The corpus, then every torture message (valid and invalid).
inline std::vector<std::string> corpusAndTorture() {
  std::vector<std::string> all = {corpus::kInviteSdp, corpus::kOkSdp,     corpus::kMessage,
                                  corpus::kNotify,    corpus::kChallenge, corpus::kRegisterAuth};
  for (const auto& e : std::filesystem::directory_iterator(std::string(ORV_SHARED_DIR) + "/testdata/rfc4475")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all.push_back(ss.str());
  }
  return all;
}

// Lines of a message up to the empty line, each with its line end.
inline std::vector<std::string> headerLines(const std::string& msg) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t e = msg.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    lines.push_back(msg.substr(pos, e + 2 - pos));
    pos = e + 2;
  }
  return lines;
}

}  // namespace testmsg
