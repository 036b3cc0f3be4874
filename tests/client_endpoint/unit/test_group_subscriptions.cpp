// The group's subscriptions without a stack: a report counts only for the slot whose session
// holds its subscription, both when the SIP worker reports it and when the endpoint's worker
// handles it later (the slot may have been given another subscription meanwhile).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/camera/endpoint/group_subscriptions.h"
#include "unit_fixtures.h"

using namespace orv;
using namespace orv::camera;

namespace {

using unittest::NoCalls;

class GroupRouting : public ::testing::Test {
 protected:
  client::CameraTable table;
  NoCalls calls;
  SessionList sessions{calls};
  std::vector<std::function<void()>> worker;  // the endpoint's worker, run by the test
  std::vector<std::pair<int, std::string>> owners;
  int lamps = 0;
  GroupSubscriptions subs{table, sessions, link()};

  GroupSubscriptions::Link link() {
    GroupSubscriptions::Link l;
    l.instance = [] { return SipHandle{0}; };
    l.stopping = [] { return false; };
    l.sipServer = [] { return std::optional<std::string>(); };
    l.post = [this](std::function<void()> task) {
      worker.push_back(std::move(task));
      return true;
    };
    l.postPlacement = [](int, std::function<void()>) { return false; };
    l.attention = [](int, int) {};
    l.attentionOver = [](int) {};
    l.connectForAttention = [](int) {};
    l.lampsChanged = [this] { ++lamps; };
    l.talkOwner = [this](int index, const std::string& owner) { owners.emplace_back(index, owner); };
    return l;
  }

  int add(const std::string& phone, const std::string& ip) {
    client::CameraBookFields f;
    f.phone = phone;
    f.ip = ip;
    f.mode = client::kModePeerToPeer;
    return table.add(f).index;
  }

  void runWorker() {
    auto tasks = std::move(worker);
    worker.clear();
    for (auto& t : tasks) t();
  }
};

}  // namespace

TEST_F(GroupRouting, ReportsCountOnlyInTheSubscriptionTheSlotHolds) {
  const int a = add("1001", "127.0.2.1");
  const int b = add("1002", "127.0.2.2");
  sessions.at(a)->setSubscription(11);
  sessions.at(b)->setSubscription(12);

  subs.talkOwnerEvent(99, "9000@127.0.2.9");  // no loaded camera holds subscription 99
  subs.cameraEvent(99, kSubsCreated);
  EXPECT_TRUE(worker.empty()) << "a report of no loaded camera is dropped on the SIP worker";

  subs.talkOwnerEvent(12, "9000@127.0.2.9");
  subs.cameraEvent(11, kSubsCreated);
  subs.talkOwnerEvent(11, "9001@127.0.2.9");
  // Slot a subscribes afresh before the worker gets to the reports of its old subscription.
  sessions.at(a)->setSubscription(13);
  runWorker();
  EXPECT_EQ(owners, (std::vector<std::pair<int, std::string>>{{b, "9000@127.0.2.9"}}))
      << "only camera b's own subscription names b's owner; a's old one names none";
  EXPECT_FALSE(sessions.at(a)->reachable());
  EXPECT_EQ(lamps, 0);

  subs.cameraEvent(13, kSubsCreated);
  runWorker();
  EXPECT_TRUE(sessions.at(a)->reachable());
  EXPECT_FALSE(sessions.at(b)->reachable());
  EXPECT_EQ(lamps, 1);
}
