// Feeds arbitrary language files to the language table's loader, English first and then a code
// the input picks. No text may exceed 199 bytes, and every text converts to UTF-8.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/shell/lang/language_table.h"

using namespace orv::lang;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the language code (-1 to 7: outside codes too); the rest is the file.
  const int code = data[0] % 9 - 1;
  ++data;
  --size;
  // The loader opens a file by name: a memory file named through /proc.
  static const int fd = memfd_create("orvane_lang.BIN", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  LanguageTable table;
  table.load(kEnglish, path);  // a second set loaded over a first, as a language switch does
  table.load(code, path);
  for (int k = 0; k < kEntryCount; ++k) {
    if (table.text(k).size() > kMaxTextBytes) std::abort();
    (void)table.utf8(k);
  }
  return 0;
}
