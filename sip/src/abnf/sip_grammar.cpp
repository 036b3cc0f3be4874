// SIP and SIP-URI grammars (RFC 3261 and its extensions for the headers the stack knows),
// written for ordered choice: every known header is one rule that either matches whole or
// gives way to the extension header; parameters are matched generically and given their
// meaning by the record conversion.
#include "sip/grammars.h"

namespace {

// Holds the SIP wire syntax as four ABNF texts that build on one another: character classes,
// shared tokens and separators, URIs, then start lines and headers. SipGrammar() turns them into
// one abnf::Grammar on first use and hands out that same object afterwards, while SipCoreRules()
// gives out the first text alone. An "@" before a rule marks it as captured, so the conversion to
// records can find the matched text. The rules check shape, not meaning: a port is a run of digits
// of any length, and a date may carry hour 99. CRLF here is the strict pair, so a lone LF ends no
// line.
const char* const kCore = R"ABNF(
ALPHA = %x41-5A / %x61-7A
DIGIT = %x30-39
HEXDIG = DIGIT / %x41-46 / %x61-66
SP = %x20
HTAB = %x09
WSP = SP / HTAB
CRLF = %x0D.0A
LF = %x0A
DQUOTE = %x22
)ABNF";

// White space and quoting rules used by the two texts below. LWS takes a line break only when a
// blank or tab follows, so "\r\n x" continues a header while "\r\nVia" ends it. HCOLON allows
// plain blanks before the colon but folding only after it. TEXT-UTF8char leaves out the space, so
// rules using it add WSP or LWS themselves. qdtext omits the quote and the backslash, which forces
// an escaped quote through quoted-pair and keeps it from closing the string; quoted-pair in turn
// refuses CR and LF. UTF8-NONASCII takes single bytes and does not check sequences.
const char* const kSipBasic = R"ABNF(
alphanum = ALPHA / DIGIT
LWS = [*WSP CRLF] 1*WSP
SWS = [LWS]
HCOLON = *WSP ":" hsep
@hsep = SWS
@lsep = SWS
UTF8-NONASCII = %x80-FF
TEXT-UTF8char = %x21-7E / UTF8-NONASCII
token-char = alphanum / "-" / "." / "!" / "%" / "*" / "_" / "+" / "`" / "'" / "~"
token = 1*token-char
word = 1*(token-char / "(" / ")" / "<" / ">" / ":" / "\" / DQUOTE / "/" / "[" / "]" / "?" / "{" / "}")
SLASH = SWS "/" SWS
EQUAL = SWS "=" SWS
LPAREN = SWS "(" SWS
RPAREN = SWS ")" SWS
RAQUOT = ">" SWS
LAQUOT = SWS "<"
COMMA = SWS "," SWS
SEMI = SWS ";" SWS
COLON = SWS ":" SWS
comment = LPAREN *(ctext / quoted-pair / comment) RPAREN
ctext = %x21-27 / %x2A-5B / %x5D-7E / UTF8-NONASCII / LWS
qstr = DQUOTE *(qdtext / quoted-pair) DQUOTE
qdtext = LWS / %x21 / %x23-5B / %x5D-7E / UTF8-NONASCII
quoted-pair = "\" (%x00-09 / %x0B-0C / %x0E-7F)
)ABNF";

// Alternatives are tried in order, so "sips" stands before its prefix "sip". The userinfo option
// depends on its "@": in "sip:host:5060" the text first reads as user and password, finds no "@",
// and is then read again as host and port. The bare- forms stop before ";" and "?", because
// without angle brackets these belong to the header: in "From: sip:a@b;tag=1" the tag is a header
// parameter, whereas in "<sip:a@b;lr>" lr belongs to the URI. user also accepts ";" and "?", but
// never ":", which starts the password.
const char* const kSipUri = R"ABNF(
@SIP-URI = uri-scheme ":" [userinfo "@"] hostport *(";" uri-param) ["?" uri-headers]
@bare-SIP-URI = uri-scheme ":" [userinfo "@"] hostport
@uri-scheme = "sips" / "sip"
userinfo = user [":" password]
@user = 1*(unreserved / escaped / "&" / "=" / "+" / "$" / "," / ";" / "?" / "/")
@password = *(unreserved / escaped / "&" / "=" / "+" / "$" / ",")
escaped = "%" HEXDIG HEXDIG
unreserved = alphanum / "-" / "_" / "." / "!" / "~" / "*" / "'" / "(" / ")"
hostport = host [":" port]
@host = IPv6reference / hostname
hostname = 1*(alphanum / "-" / ".")
IPv6reference = "[" 1*(HEXDIG / ":" / ".") "]"
@port = 1*DIGIT
@uri-param = pname ["=" pvalue]
@pname = 1*paramchar
@pvalue = 1*paramchar
paramchar = "[" / "]" / "/" / ":" / "&" / "+" / "$" / unreserved / escaped
@uri-headers = 1*("[" / "]" / "/" / "?" / ":" / "+" / "$" / "=" / "&" / unreserved / escaped)
@tel-URI = "tel:" tel-number *(";" uri-param)
@bare-tel-URI = "tel:" tel-number
@tel-number = 1*(HEXDIG / "+" / "-" / "." / "(" / ")" / "*" / "#" / "p" / "w")
@absoluteURI = other-scheme ":" 1*(uric / ";" / "?" / ",")
@bare-absoluteURI = other-scheme ":" 1*uric
@other-scheme = ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")
uric = "/" / ":" / "@" / "&" / "=" / "+" / "$" / "[" / "]" / unreserved / escaped
)ABNF";

// extension-header has to stay last, since it matches nearly any header line. "Max-Forwards: abc"
// fails the known rule for want of a digit and is then taken as an extension header with that name
// and text. In the same way absoluteURI follows SIP-URI and tel-URI, as it would also accept
// "sip:a@b". Every name is followed by HCOLON, so "Accept" cannot swallow "Accept-Encoding". The
// known headers stand in SipHdrId order. token-list may be empty, so "Supported:" with no value
// matches. reason-phrase uses WSP rather than LWS because a start line cannot be folded.
const char* const kSipMessage = R"ABNF(
@Request-Line = method SP Request-URI SP SIP-Version CRLF
@Status-Line = SIP-Version SP status-code SP reason-phrase CRLF
start-line = Status-Line / Request-Line
Request-URI = SIP-URI / tel-URI / absoluteURI
SIP-Version = "SIP/" ver-major "." ver-minor
@ver-major = 1*DIGIT
@ver-minor = 1*DIGIT
@method = token
@status-code = 3DIGIT
@reason-phrase = *(TEXT-UTF8char / WSP)
@number = 1*DIGIT
@text-value = *(TEXT-UTF8char / LWS)
@list-token = token
@media-range = token SLASH token
@generic-param = gpname [EQUAL gpvalue]
@gpname = token
@gpvalue = qstr / IPv6reference / 1*(token-char / ":")
@callid = word ["@" word]

name-addr = [display-name lsep] LAQUOT addr-spec RAQUOT
addr-spec = SIP-URI / tel-URI / absoluteURI
bare-uri = bare-SIP-URI / bare-tel-URI / bare-absoluteURI
display-name = quoted-display / token-display
@quoted-display = qstr
@token-display = token *(LWS token)
@na-value = (name-addr / bare-uri) *(SEMI generic-param)

message-header = (Accept / Accept-Encoding / Accept-Language / Allow / Call-ID / Contact
  / Content-Length / Content-Type / CSeq / Date / SIP-If-Match / SIP-ETag / Subscription-State
  / Allow-Events / Min-Expires / Event / Expires / From / To / Max-Forwards / Record-Route / Route
  / Require / Retry-After / Server / Supported / Unsupported / Timestamp / User-Agent / Via
  / Warning / Authorization / Proxy-Authorization / WWW-Authenticate / Proxy-Authenticate
  / Proxy-Require / RAck / RSeq / Also / Requested-By / Refer-To / Referred-By / Session-Expires
  / Min-SE / Quest / Replaces / P-N-UAType / extension-header) *WSP CRLF

; Compact names are captured so that the encoder can be asked for them.
@sn-i = "i"
@sn-m = "m"
@sn-l = "l"
@sn-c = "c"
@sn-u = "u"
@sn-o = "o"
@sn-f = "f"
@sn-t = "t"
@sn-k = "k"
@sn-v = "v"
@sn-r = "r"
@sn-b = "b"
@sn-x = "x"

token-list = [list-token *(COMMA list-token)]
param-list = list-token *(SEMI generic-param)

@Accept = "Accept" HCOLON [media-range *(SEMI generic-param) *(COMMA media-range *(SEMI generic-param))]
@Accept-Encoding = "Accept-Encoding" HCOLON [param-list *(COMMA param-list)]
@Accept-Language = "Accept-Language" HCOLON [param-list *(COMMA param-list)]
@Allow = "Allow" HCOLON token-list
@Call-ID = ("Call-ID" / sn-i) HCOLON callid
@Contact = ("Contact" / sn-m) HCOLON (contact-star / (contact-param *(COMMA contact-param)))
@contact-star = "*"
@contact-param = (name-addr / bare-uri) *(SEMI generic-param)
@Content-Length = ("Content-Length" / sn-l) HCOLON number
@Content-Type = ("Content-Type" / sn-c) HCOLON m-type SLASH m-subtype *(SEMI generic-param)
@m-type = token
@m-subtype = token
@CSeq = "CSeq" HCOLON number LWS method
@Date = "Date" HCOLON sip-date
@sip-date = wkday "," SP 2DIGIT SP month SP 4DIGIT SP 2DIGIT ":" 2DIGIT ":" 2DIGIT SP %s"GMT"
wkday = %s"Mon" / %s"Tue" / %s"Wed" / %s"Thu" / %s"Fri" / %s"Sat" / %s"Sun"
month = %s"Jan" / %s"Feb" / %s"Mar" / %s"Apr" / %s"May" / %s"Jun" / %s"Jul" / %s"Aug"
  / %s"Sep" / %s"Oct" / %s"Nov" / %s"Dec"
@SIP-If-Match = "SIP-If-Match" HCOLON list-token
@SIP-ETag = "SIP-ETag" HCOLON list-token
@Subscription-State = "Subscription-State" HCOLON list-token *(SEMI generic-param)
@Allow-Events = ("Allow-Events" / sn-u) HCOLON token-list
@Min-Expires = "Min-Expires" HCOLON number
@Event = ("Event" / sn-o) HCOLON list-token *(SEMI generic-param)
@Expires = "Expires" HCOLON number
@From = ("From" / sn-f) HCOLON na-value
@To = ("To" / sn-t) HCOLON na-value
@Max-Forwards = "Max-Forwards" HCOLON number
@Record-Route = "Record-Route" HCOLON na-value *(COMMA na-value)
@Route = "Route" HCOLON na-value *(COMMA na-value)
@Require = "Require" HCOLON token-list
@Retry-After = "Retry-After" HCOLON number [ra-comment] *(SEMI generic-param)
@ra-comment = comment
@Server = "Server" HCOLON text-value
@Supported = ("Supported" / sn-k) HCOLON token-list
@Unsupported = "Unsupported" HCOLON token-list
@Timestamp = "Timestamp" HCOLON timestamp-value
@timestamp-value = 1*DIGIT ["." *DIGIT] [LWS *DIGIT ["." *DIGIT]]
@User-Agent = "User-Agent" HCOLON text-value
@Via = ("Via" / sn-v) HCOLON via-parm *(COMMA via-parm)
@via-parm = protocol-name SLASH protocol-version SLASH via-transport LWS host [COLON port]
  *(SEMI generic-param)
@protocol-name = token
@protocol-version = token
@via-transport = token
@Warning = "Warning" HCOLON warning-value *(COMMA warning-value)
@warning-value = warn-code SP warn-agent SP warn-text
@warn-code = 3DIGIT
@warn-agent = 1*(token-char / ":" / "[" / "]")
@warn-text = qstr
credentials = auth-scheme LWS (generic-param *(COMMA generic-param) / token68)
@auth-scheme = token
@token68 = 1*(alphanum / "-" / "." / "_" / "~" / "+" / "/") *"="
@Authorization = "Authorization" HCOLON credentials
@Proxy-Authorization = "Proxy-Authorization" HCOLON credentials
@WWW-Authenticate = "WWW-Authenticate" HCOLON credentials
@Proxy-Authenticate = "Proxy-Authenticate" HCOLON credentials
@Proxy-Require = "Proxy-Require" HCOLON token-list
@RAck = "RAck" HCOLON number LWS number LWS method
@RSeq = "RSeq" HCOLON number
@Also = "Also" HCOLON na-value *(COMMA na-value)
@Requested-By = "Requested-By" HCOLON na-value *(COMMA na-value)
@Refer-To = ("Refer-To" / sn-r) HCOLON na-value
@Referred-By = ("Referred-By" / sn-b) HCOLON na-value
@Session-Expires = ("Session-Expires" / sn-x) HCOLON number *(SEMI generic-param)
@Min-SE = "Min-SE" HCOLON number *(SEMI generic-param)
@Quest = "Quest" HCOLON text-value
@Replaces = "Replaces" HCOLON callid *(SEMI generic-param)
@P-N-UAType = "P-N-UAType" HCOLON text-value
@extension-header = header-name HCOLON text-value
@header-name = token
)ABNF";

}  // namespace

// The returned reference stays valid until the program ends, so holders such as SipRules can keep
// it together with rule indices.
const abnf::Grammar& SipGrammar() {
  // A function-local static is built once, on the first call, and C++ makes concurrent first
  // callers wait for it. Each text uses rules from the ones before it, so leaving one out would
  // leave names undefined, for example DIGIT from kCore in port.
  static const abnf::Grammar g({kCore, kSipBasic, kSipUri, kSipMessage});
  return g;
}

// Points at static text that the caller must not free; it can be placed in front of another rule
// set that needs ALPHA, DIGIT or CRLF.
const char* SipCoreRules() { return kCore; }
