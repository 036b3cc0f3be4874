// Rule indices of the SIP and SDP grammars used by the record conversion (private to the codec).
#pragma once

#include <cstdint>
#include <vector>

#include "sip/grammars.h"
#include "abnf/sip_msg.h"

struct SipRules {
  const abnf::Grammar& g;
  uint32_t requestLine, statusLine, verMajor, verMinor, method, statusCode, reasonPhrase;
  uint32_t sipUri, bareSipUri, uriScheme, user, password, host, port, uriParam, pname, pvalue,
      uriHeaders, telUri, bareTelUri, telNumber, absoluteUri, bareAbsoluteUri, otherScheme;
  uint32_t number, textValue, listToken, mediaRange, genericParam, gpname, gpvalue, callid;
  uint32_t quotedDisplay, tokenDisplay, naValue, contactStar, contactParam, mType, mSubtype;
  uint32_t sipDate, raComment, timestampValue, viaParm, protocolName, protocolVersion,
      viaTransport, warningValue, warnCode, warnAgent, warnText, authScheme, token68, headerName;
  uint32_t messageHeader, hsep, lsep;
  uint32_t header[SIP_HDR_COUNT];  // rule of each header (extension-header for the last)
  uint32_t shortName[SIP_HDR_COUNT];  // rule of the compact name, UINT32_MAX when none
  std::vector<int8_t> headerOfRule;   // header identifier of a rule, -1 for other rules
  static const SipRules& get();

 private:
  SipRules();
};

struct SdpRules {
  const abnf::Grammar& g;
  uint32_t session, oLine, oUser, oSess, oVer, addrtype, address, sLine, sText, cLine, bLine,
      bwtype, bwValue, media, mediaType, mPort, mProto, fmt, aRtpmap, pt, encName, clock, channels,
      aFmtp, fmtpParams, aPtime, numValue, aDirection, direction, aRtcp, aInsideNat, insideAddr,
      aMaxprate, t38Version, t38Bitrate, t38Fillbit, t38Mmr, t38Jbig, t38Ratemgmt, t38Buffer,
      t38Datagram, t38Udpec, t38Token, aRtcpFb, fbPt, fbValue;
  static const SdpRules& get();

 private:
  SdpRules();
};
