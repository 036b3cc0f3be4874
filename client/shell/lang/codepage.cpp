// Code-page bytes to UTF-8 through iconv (glibc knows CP1252, CP936, CP950 and CP932).
#include <iconv.h>

#include <cerrno>

#include "client/shell/lang/language_table.h"

namespace orv::lang {

std::string toUtf8(std::string_view bytes, const char* codePage) {
  std::string out;
  if (bytes.empty()) return out;
  iconv_t cd = ::iconv_open("UTF-8", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Unknown code page: keep ASCII, mark the rest.
    for (unsigned char c : bytes) out += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
    return out;
  }
  std::string in(bytes);
  char* src = in.data();
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t r = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, sizeof buf - dstLeft);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {  // a byte the code page does not map: replace it and go on
      out += "\xEF\xBF\xBD";
      ++src;
      --srcLeft;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    break;  // EINVAL: an incomplete character at the end
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace orv::lang
