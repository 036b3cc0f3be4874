// The grammars held by the engine (compiled once, on first use).
#pragma once

#include "sip/abnf.h"

// SIP message and SIP-URI grammar.
const abnf::Grammar& SipGrammar();
// SDP grammar.
const abnf::Grammar& SdpGrammar();
// Core rules of RFC 5234 (ALPHA, DIGIT, HEXDIG, SP, HTAB, WSP, CRLF, LF, DQUOTE) for other grammars.
const char* SipCoreRules();
