// orvane-trigger: tells the running orvane to record a camera until a given time (and optionally
// start one of its cruise paths), through the client's local socket.
#include "client/shell/schedule_trigger.h"
#include "orv_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// To standard output for --help, to standard error after a wrong command line.
void usage(std::FILE* to = stderr)
{
    std::fprintf(to,
                 "usage: orvane-trigger --ip ADDRESS --phone NUMBER (--until EPOCH | --for SECONDS)\n"
                 "                      [--action none|a|b|c|d|e] [--socket PATH]\n"
                 "       orvane-trigger --help | --version\n"
                 "Asks the running orvane to record the camera with this address and number until\n"
                 "the end time; an action a..e also starts that cruise path.\n");
}

// Accepts a whole decimal number only: "12x" stops at the x, an empty text leaves end at s, and a
// value out of range sets errno. A sign passes, so the caller checks the range. On failure out may
// still have been written.
bool toInt64(const char* s, long long& out)
{
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an older error would look like an overflow.
    errno = 0;
    out = std::strtoll(s, &end, 10);
    return errno == 0 && end && *end == 0 && end != s;
}

}  // namespace

int main(int argc, char** argv)
{
    orv::client::ScheduleTrigger t;
    t.action = "none";
    std::string socketPath = orv::client::instanceSocketPath();
    // A separate flag, since --until takes any number, 0 included, and no end time could stand for
    // "not given".
    bool haveEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "-v" || a == "--version") {
            std::printf("orvane-trigger %s\n", orv::kVersion);
            return 0;
        }
        // Options from here on take a value, so a last word standing alone is a usage error.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        long long n = 0;
        if (a == "--ip") {
            t.ip = v;
        } else if (a == "--phone") {
            t.phone = v;
        } else if (a == "--action") {
            t.action = v;
        } else if (a == "--socket") {
            socketPath = v;
        } else if (a == "--until" && toInt64(v, n)) {
            // A number that does not parse makes the condition false and falls through to the
            // usage error at the end of the chain.
            t.endTime = n;
            haveEnd = true;
        } else if (a == "--for" && toInt64(v, n) && n >= 0) {
            // Turned into an absolute time at once: at 1000, "--for 60" gives 1060. If both end
            // options are given, the later one on the command line wins.
            t.endTime = static_cast<long long>(std::time(nullptr)) + n;
            haveEnd = true;
        } else {
            usage();
            return 2;
        }
    }
    // Checked after the loop because options may come in any order.
    if (t.ip.empty() || t.phone.empty() || !haveEnd || t.ip.size() > 63 || t.phone.size() > 63 ||
        t.action.size() > 31) {
        usage();
        return 2;
    }
    // Exit code 1 means the trigger was not delivered, 2 a wrong command line, so a calling script
    // can tell them apart.
    if (orv::client::sendTrigger(socketPath, t) != 0) {
        std::fprintf(stderr, "orvane-trigger: no running orvane at %s\n", socketPath.c_str());
        return 1;
    }
    return 0;
}
