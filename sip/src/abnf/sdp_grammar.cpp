// SDP grammar (RFC 4566) with the attributes the stack reads and writes; other attributes are
// matched and ignored.
#include "sip/grammars.h"

namespace {

// Gives the grammar text that both directions of the SDP conversion run on, and builds one shared
// grammar object from it. Rules marked with @ become nodes of the tree, while an unmarked rule
// such as m-line leaves its captured parts directly under the rule around it. Each named attribute
// has to reach the end of its line, so "ptime:20ms" does not fit a-ptime and falls to a-other
// instead of failing the body. Since a-other also fits the lines of the named attributes, it
// stands last in a-line.
const char* const kSdp = R"ABNF(
@session-description = v-line o-line s-line *info-line [c-line] *b-line 1*t-block
  [z-line] [k-line] *a-line *media
eol = CRLF / LF
text = 1*(%x01-09 / %x0B-0C / %x0E-FF)
nonws = 1*%x21-7E
v-line = "v=0" eol
@o-line = "o=" o-user SP o-sess SP o-ver SP "IN" SP addrtype SP address eol
@o-user = nonws
@o-sess = 1*DIGIT
@o-ver = 1*DIGIT
@addrtype = 1*(ALPHA / DIGIT)
@address = nonws
@s-line = "s=" s-text eol
@s-text = *(%x01-09 / %x0B-0C / %x0E-FF)
info-line = ("i=" / "u=" / "e=" / "p=") text eol
@c-line = "c=IN" SP addrtype SP address eol
@b-line = "b=" bwtype ":" bw-value eol
@bwtype = 1*(ALPHA / DIGIT / "-" / "_" / ".")
@bw-value = 1*DIGIT
t-block = "t=" 1*DIGIT SP 1*DIGIT eol *("r=" text eol)
z-line = "z=" text eol
k-line = "k=" [text] eol

@media = m-line *info-line *c-line *b-line [k-line] *a-line
m-line = "m=" media-type SP m-port ["/" 1*DIGIT] SP m-proto *(SP fmt) eol
@media-type = 1*(ALPHA / DIGIT / "-" / "_")
@m-port = 1*DIGIT
@m-proto = 1*(ALPHA / DIGIT / "/" / "." / "-" / "_")
@fmt = 1*(ALPHA / DIGIT / "-" / "_" / "." / "*")

a-line = "a=" (a-rtpmap / a-fmtp / a-ptime / a-direction / a-rtcp-fb / a-rtcp / a-inside-nat
  / a-maxprate / a-t38 / a-other)
@a-rtpmap = "rtpmap:" pt SP enc-name "/" clock ["/" channels] eol
@pt = 1*3DIGIT
@enc-name = 1*(ALPHA / DIGIT / "-" / "_" / "." / "+")
@clock = 1*DIGIT
@channels = 1*DIGIT
@a-fmtp = "fmtp:" pt SP fmtp-params eol
@fmtp-params = 1*(%x20-FF / HTAB)
@a-ptime = "ptime:" num-value eol
@num-value = 1*DIGIT ["." *DIGIT]
@a-direction = direction eol
@direction = "sendrecv" / "sendonly" / "recvonly" / "inactive"
@a-rtcp = "rtcp:" m-port [SP "IN" SP addrtype SP address] eol
@a-rtcp-fb = "rtcp-fb:" fb-pt SP fb-value eol
@fb-pt = "*" / 1*3DIGIT
@fb-value = 1*(%x20-FF / HTAB)
@a-inside-nat = "inside-nat:" inside-addr (SP / ":") m-port eol
@inside-addr = 1*(DIGIT / ".")
@a-maxprate = "maxprate:" num-value eol
a-t38 = (t38-version / t38-bitrate / t38-fillbit / t38-mmr / t38-jbig / t38-ratemgmt
  / t38-buffer / t38-datagram / t38-udpec) eol
@t38-version = "T38FaxVersion:" num-value
@t38-bitrate = "T38MaxBitRate:" num-value
@t38-fillbit = "T38FaxFillBitRemoval" [":" num-value]
@t38-mmr = "T38TranscodingMMR" [":" num-value]
@t38-jbig = "T38TranscodingJBIG" [":" num-value]
@t38-ratemgmt = "T38FaxRateManagement:" t38-token
@t38-buffer = "T38FaxMaxBuffer:" num-value
@t38-datagram = "T38FaxMaxDatagram:" num-value
@t38-udpec = "T38FaxUdpEc:" t38-token
@t38-token = 1*(ALPHA / DIGIT / "-" / "_")
a-other = *(%x01-09 / %x0B-0C / %x0E-FF) eol
)ABNF";

}  // namespace

// The grammar is built on the first call and shared by later ones; C++ makes the initialisation of
// a local static thread-safe. The text above uses ALPHA, DIGIT, SP and HTAB without defining them,
// so it is passed together with the core rules.
const abnf::Grammar& SdpGrammar() {
  static const abnf::Grammar g({SipCoreRules(), kSdp});
  return g;
}
