// Feeds arbitrary language files to the language table's loader, for every language code. No
// text may exceed 199 bytes, and every text converts to UTF-8.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/shell/lang/language_table.h"

using namespace orv::lang;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader opens a file by name: a memory file named through /proc.
  static const int fd = memfd_create("orvane_lang.BIN", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  LanguageTable table;
  for (int code = -1; code <= 7; ++code) {
    table.load(code, path);
    for (int k = 0; k < kEntryCount; ++k) {
      if (table.text(k).size() > kMaxTextBytes) std::abort();
      (void)table.utf8(k);
    }
  }
  return 0;
}
