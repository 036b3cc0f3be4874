// Parse and encode throughput of the SIP codec side by side with libosip2 on the same messages
// (osip_message_parse and osip_message_to_str), in the same run.
#include <osipparser2/osip_parser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Runs `f` for at least `seconds` and returns calls per second.
template <typename F>
double rate(double seconds, F f) {
  long n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 200; ++i) f();
    n += 200;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(n) / elapsed;
}

volatile size_t gSink;

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  parser_init();

  // Sanity: both parsers accept every message.
  std::vector<SipMessage> ours(std::size(kCorpus));
  std::vector<osip_message_t*> theirs(std::size(kCorpus));
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    size_t consumed;
    int r = SipParsePacket(kCorpus[i].text->data(), kCorpus[i].text->size(), ours[i], consumed);
    osip_message_init(&theirs[i]);
    int o = osip_message_parse(theirs[i], kCorpus[i].text->data(), kCorpus[i].text->size());
    if ((r != SIP_PARSE_OK && r != SIP_PARSE_OK_OTHER_BODY) || o != 0) {
      std::fprintf(stderr, "%s: ours %d, libosip2 %d\n", kCorpus[i].name, r, o);
      return 1;
    }
  }

  std::printf("%-16s %14s %14s %8s %14s %14s %8s\n", "message", "parse/s ours", "parse/s osip", "ratio",
              "encode/s ours", "encode/s osip", "ratio");
  double sumParseOurs = 0, sumParseOsip = 0, sumEncOurs = 0, sumEncOsip = 0;
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    const std::string& text = *kCorpus[i].text;
    double po = rate(seconds, [&] {
      SipMessage m;
      size_t c;
      gSink = size_t(SipParsePacket(text.data(), text.size(), m, c)) + m.headers.size();
    });
    double pt = rate(seconds, [&] {
      osip_message_t* m;
      osip_message_init(&m);
      gSink = size_t(osip_message_parse(m, text.data(), text.size()));
      osip_message_free(m);
    });
    std::string out;
    double eo = rate(seconds, [&] {
      SipEncodePacket(SipEncodeOptions{}, ours[i], out);
      gSink = out.size();
    });
    double et = rate(seconds, [&] {
      char* dest = nullptr;
      size_t len = 0;
      // libosip2 caches the text of an unmodified message; force the full print each time.
      osip_message_force_update(theirs[i]);
      osip_message_to_str(theirs[i], &dest, &len);
      gSink = len;
      osip_free(dest);
    });
    std::printf("%-16s %14.0f %14.0f %8.2f %14.0f %14.0f %8.2f\n", kCorpus[i].name, po, pt, po / pt, eo, et, eo / et);
    // Totals as time per pass over the whole corpus.
    sumParseOurs += 1 / po;
    sumParseOsip += 1 / pt;
    sumEncOurs += 1 / eo;
    sumEncOsip += 1 / et;
  }
  std::printf("corpus parse ratio (ours/libosip2): %.2f\n", sumParseOsip / sumParseOurs);
  std::printf("corpus encode ratio (ours/libosip2): %.2f\n", sumEncOsip / sumEncOurs);
  std::printf("corpus parse+encode ratio (ours/libosip2): %.2f\n",
              (sumParseOsip + sumEncOsip) / (sumParseOurs + sumEncOurs));
  for (auto* m : theirs) osip_message_free(m);
  return 0;
}
