// Parse and encode throughput of the SIP codec side by side with libosip2 on the same messages,
// in the same run.
//
// What each column does:
//   parse ours   SipParsePacket: start line, every header into its record, and an SDP body
//                into its SDP record.
//   parse osip   osip_message_parse, and for an SDP body also sdp_message_parse on the body
//                (so both sides parse the session description).
//   encode ours  SipEncodePacket: every header from its record, the SDP body from its record.
//   encode osip  osip_message_to_str after osip_message_force_update (no cached text), and for
//                an SDP body also sdp_message_to_str of the parsed session description.
// The libosip2 figures without its SDP parser and printer are printed as well (the message
// parser alone keeps the body as an opaque string).
//
// Every figure is the median of several short slices, ours and libosip2's interleaved, so that
// a busy machine disturbs both sides alike.
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abnf/sip_codec.h"
#include "corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Named {
  const char* name;
  const std::string* text;
};

const Named kCorpus[] = {{"INVITE+SDP", &corpus::kInviteSdp}, {"200+SDP", &corpus::kOkSdp},
                         {"MESSAGE", &corpus::kMessage},      {"NOTIFY", &corpus::kNotify},
                         {"401 challenge", &corpus::kChallenge}, {"REGISTER+auth", &corpus::kRegisterAuth}};

constexpr int kSlices = 7;

// Runs `f` for at least `seconds` and returns calls per second.
template <typename F>
double rate(double seconds, F&& f) {
  long n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 50; ++i) f();
    n += 50;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(n) / elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rates of several functions measured in interleaved slices; the median of each.
template <typename... F>
std::vector<double> rates(double seconds, F&&... f) {
  std::vector<std::vector<double>> r(sizeof...(F));
  for (int s = 0; s < kSlices; ++s) {
    size_t i = 0;
    ((r[i++].push_back(rate(seconds / kSlices, f))), ...);
  }
  std::vector<double> out;
  for (auto& v : r) out.push_back(median(v));
  return out;
}

volatile size_t gSink;

// The SDP body of a libosip2 message, or nullptr.
const char* sdpBody(osip_message_t* m) {
  osip_content_type_t* ct = osip_message_get_content_type(m);
  if (!ct || !ct->type || !ct->subtype || osip_strcasecmp(ct->type, "application") != 0 ||
      osip_strcasecmp(ct->subtype, "sdp") != 0)
    return nullptr;
  osip_body_t* body = nullptr;
  osip_message_get_body(m, 0, &body);
  return body ? body->body : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  parser_init();

  // Sanity: both sides accept every message, SDP bodies included.
  std::vector<SipMessage> ours(std::size(kCorpus));
  std::vector<osip_message_t*> theirs(std::size(kCorpus));
  std::vector<sdp_message_t*> theirSdp(std::size(kCorpus), nullptr);
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    size_t consumed;
    int r = SipParsePacket(kCorpus[i].text->data(), kCorpus[i].text->size(), ours[i], consumed);
    osip_message_init(&theirs[i]);
    int o = osip_message_parse(theirs[i], kCorpus[i].text->data(), kCorpus[i].text->size());
    int s = 0;
    if (o == 0) {
      if (const char* body = sdpBody(theirs[i])) {
        sdp_message_init(&theirSdp[i]);
        s = sdp_message_parse(theirSdp[i], body);
      }
    }
    if ((r != SIP_PARSE_OK && r != SIP_PARSE_OK_OTHER_BODY) || o != 0 || s != 0 ||
        ours[i].sdp.has_value() != (theirSdp[i] != nullptr)) {
      std::fprintf(stderr, "%s: ours %d, libosip2 %d, libosip2 SDP %d\n", kCorpus[i].name, r, o, s);
      return 1;
    }
  }

  std::printf("Both columns include the SDP body: ours parses it into its record and writes it from\n"
              "the record; libosip2 runs sdp_message_parse / sdp_message_to_str on it besides\n"
              "osip_message_parse / osip_message_to_str. Medians of %d interleaved slices.\n\n",
              kSlices);
  std::printf("%-16s %13s %13s %7s %13s %13s %7s\n", "message", "parse/s ours", "parse/s osip", "ratio",
              "encode/s ours", "encode/s osip", "ratio");
  double tParseOurs = 0, tParseOsip = 0, tParseOsipNoSdp = 0;
  double tEncOurs = 0, tEncOsip = 0, tEncOsipNoSdp = 0;
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    const std::string& text = *kCorpus[i].text;
    auto osipParse = [&](bool withSdp) {
      osip_message_t* m;
      osip_message_init(&m);
      size_t sink = size_t(osip_message_parse(m, text.data(), text.size()));
      if (withSdp) {
        if (const char* body = sdpBody(m)) {
          sdp_message_t* sdp;
          sdp_message_init(&sdp);
          sink += size_t(sdp_message_parse(sdp, body));
          sdp_message_free(sdp);
        }
      }
      osip_message_free(m);
      gSink = sink;
    };
    auto osipEncode = [&](bool withSdp) {
      char* dest = nullptr;
      size_t len = 0, sink = 0;
      if (withSdp && theirSdp[i]) {
        char* sdpText = nullptr;
        sdp_message_to_str(theirSdp[i], &sdpText);
        sink = sdpText ? std::strlen(sdpText) : 0;
        osip_free(sdpText);
      }
      // libosip2 caches the text of an unmodified message; force the full print each time.
      osip_message_force_update(theirs[i]);
      osip_message_to_str(theirs[i], &dest, &len);
      gSink = sink + len;
      osip_free(dest);
    };
    std::string out;
    auto r = rates(
        seconds,
        [&] {
          SipMessage m;
          size_t c;
          gSink = size_t(SipParsePacket(text.data(), text.size(), m, c)) + m.headers.size();
        },
        [&] { osipParse(true); }, [&] { osipParse(false); },
        [&] {
          SipEncodePacket(SipEncodeOptions{}, ours[i], out);
          gSink = out.size();
        },
        [&] { osipEncode(true); }, [&] { osipEncode(false); });
    double po = r[0], pt = r[1], ptn = r[2], eo = r[3], et = r[4], etn = r[5];
    std::printf("%-16s %13.0f %13.0f %7.2f %13.0f %13.0f %7.2f\n", kCorpus[i].name, po, pt, po / pt, eo, et,
                eo / et);
    // Totals as time per pass over the whole corpus.
    tParseOurs += 1 / po;
    tParseOsip += 1 / pt;
    tParseOsipNoSdp += 1 / ptn;
    tEncOurs += 1 / eo;
    tEncOsip += 1 / et;
    tEncOsipNoSdp += 1 / etn;
  }
  std::printf("\ncorpus parse ratio (ours/libosip2, both with SDP): %.2f\n", tParseOsip / tParseOurs);
  std::printf("corpus encode ratio (ours/libosip2, both with SDP): %.2f\n", tEncOsip / tEncOurs);
  std::printf("corpus parse+encode ratio (ours/libosip2, both with SDP): %.2f\n",
              (tParseOsip + tEncOsip) / (tParseOurs + tEncOurs));
  std::printf("corpus parse ratio (ours with SDP / libosip2 message parser only): %.2f\n",
              tParseOsipNoSdp / tParseOurs);
  std::printf("corpus encode ratio (ours with SDP / libosip2 message printer only): %.2f\n",
              tEncOsipNoSdp / tEncOurs);
  std::printf("corpus parse+encode ratio (ours with SDP / libosip2 without SDP): %.2f\n",
              (tParseOsipNoSdp + tEncOsipNoSdp) / (tParseOurs + tEncOurs));
  for (auto* m : theirs) osip_message_free(m);
  for (auto* s : theirSdp)
    if (s) sdp_message_free(s);
  return 0;
}
