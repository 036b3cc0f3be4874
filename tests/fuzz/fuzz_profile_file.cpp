// Feeds arbitrary INI text to ProfileFile. Reading must not fail; writing one key must make that
// key read back and leave every other section as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/profile_file.h"

namespace {
// Lengths must match first, so the loop can index both strings. The unsigned char casts keep bytes
// above 127 from reaching tolower as negative values, which is undefined.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process, on the first input; each later input overwrites the same file.
  static const std::string path = [] {
    char dir[] = "/tmp/fuzzini.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/f.ini";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  orv::ProfileFile pf(path);
  const std::vector<std::string> before = pf.sectionNames();
  std::vector<std::vector<std::string>> linesBefore;
  bool hadFz = false;
  for (const auto& s : before) {
    linesBefore.push_back(pf.sectionLines(s));
    hadFz = hadFz || iequal(s, "Fz");
    for (const auto& l : linesBefore.back()) {
      // A line without '=' makes find return npos, so the whole line serves as the key.
      const std::string key = l.substr(0, l.find('='));
      (void)pf.getInt(s, key, 7);
      // Room for 4 characters and the terminator, so longer values test the truncation.
      char buf[5];
      if (pf.getString(s, key, "", buf, sizeof buf) > 4) std::abort();
    }
  }
  if (!pf.writeString("Fz", "Key", "v1")) std::abort();
  // Written as "Key" and read as "key": the lookup must ignore case.
  if (pf.getString("Fz", "key") != "v1") std::abort();
  const std::vector<std::string> after = pf.sectionNames();
  std::vector<std::string> expect = before;
  // A section such as "[FZ]" already takes the key; otherwise one new name must come last.
  if (!hadFz) expect.push_back("Fz");
  if (after != expect) std::abort();
  for (size_t i = 0; i < before.size(); ++i)
    if (!iequal(before[i], "Fz") && pf.sectionLines(before[i]) != linesBefore[i]) std::abort();
  return 0;
}
