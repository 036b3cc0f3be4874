// The talk-back switch without a stack or sound devices: whose owner event means this client,
// and what the application and the session hear of it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/camera/endpoint/talk_switch.h"
#include "unit_fixtures.h"

using namespace orv;
using namespace orv::camera;

namespace {

using unittest::NoCalls;

}  // namespace

TEST(TalkSwitch, OwnerIsThisClientOnlyByItsUserName) {
  struct Case {
    const char* userName;
    const char* owner;
    bool ours;
  };
  const Case cases[] = {
      {"9000", "9000@127.0.2.20", true},
      {"9000", "9000", true},
      {"9000", "90001@127.0.2.20", false},
      {"9000", "900@127.0.2.20", false},
      {"9000", "", false},
      {"", "@127.0.2.20", false},  // an owner without a user is nobody, not a client without a name
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.userName) + " / " + c.owner);
    client::CameraTable table;
    media::MediaTable media;
    NoCalls calls;
    SessionList sessions{calls};
    std::vector<std::tuple<int, int, bool>> states;
    std::vector<int> attentionOver;
    TalkSwitch::Link link;
    link.sendCommand = [](int, const char*) { return false; };
    link.talkState = [&](int index, int call, bool on) { states.emplace_back(index, call, on); };
    link.attentionOver = [&](int call) { attentionOver.push_back(call); };
    link.tunnelOf = [](uintptr_t) { return 0u; };
    link.tunnelFailed = [](uintptr_t) {};
    link.userName = [&] { return std::string(c.userName); };
    TalkSwitch talk{table, media, sessions, link};

    client::CameraBookFields f;
    f.phone = "1001";
    f.ip = "127.0.2.21";
    const int index = table.add(f).index;
    sessions.at(index)->callPlaced(7);
    sessions.at(index)->setTalking(!c.ours);

    talk.ownerChanged(index, c.owner);
    EXPECT_EQ(attentionOver, std::vector<int>{7});
    EXPECT_EQ(states, (std::vector<std::tuple<int, int, bool>>{{index, 7, c.ours}}));
    EXPECT_EQ(sessions.at(index)->talking(), c.ours);
    EXPECT_EQ(talk.talking(), TalkSwitch::kNone) << "without sound devices nothing is sent";
  }
}
