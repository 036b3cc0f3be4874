// Reading camera replies, the INFO reply, the model rules and the one-command rule.
#include <gtest/gtest.h>

#include "client/camera/command/camera_command.h"

using namespace orv::camera;

// The motion event is compared as a whole text, case included, while reply names ignore case. An
// incomplete name, an unknown one and an empty text all give None instead of an error.
TEST(ReplyReader, NamesAndKinds) {
  struct Case {
    const char* text;
    ReplyKind kind;
  };
  const Case cases[] = {
      {"QD7210.MDEVENT", ReplyKind::MotionEvent},
      {"qd7210.mdevent", ReplyKind::None},  // the motion event must match exactly
      {"QD7210.MDEVENT()", ReplyKind::None},
      {"QD7210.Reply.Q.color(1,2,3,4,0,1,2,0,1,)", ReplyKind::Color},
      {"qd7210.reply.q.COLOR(1,2,3,4,0,1,2,0,1,)", ReplyKind::Color},  // names ignore case
      {"QD7210.Reply.Query.INFO(1,x,2,0,QD_7250_V2,CAM1,)", ReplyKind::Info},
      {"QD7210.Reply.Query.PTZ.Preset(0,a,)", ReplyKind::PtzPreset},
      {"QD7210.Reply.Query.PTZ", ReplyKind::None},
      {"QD7210.Reply.Unknown(1,)", ReplyKind::None},
      {"", ReplyKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(readReply(c.text).kind, c.kind) << c.text;
}

// Fields count from 1 and end at their comma. Here field 3 is 1024, field 5 is empty, and the 75
// has no comma after it, so field 6 reads as empty too.
TEST(ReplyReader, FieldsUpToTheirCommas) {
  Reply r = readReply("QD7210.Reply.Q.Video(10,1,1024,25,,75)");
  EXPECT_EQ(r.number(1), 10);
  EXPECT_EQ(r.number(3), 1024);
  EXPECT_EQ(r.field(5), "");
  EXPECT_EQ(r.number(5), 0);
  EXPECT_EQ(r.field(6), "") << "a last field without its comma reads as empty";
  EXPECT_EQ(r.field(40), "");
  Reply noParen = readReply("QD7210.Reply.Q.Video");
  EXPECT_EQ(noParen.field(1), "");
  // A number may carry a sign, and text that is no number reads as 0, so a 0 alone does not tell a
  // bad field from a real zero.
  EXPECT_EQ(readReply("QD7210.Reply.Q.color(abc,-5,)").number(2), -5);
  EXPECT_EQ(readReply("QD7210.Reply.Q.color(abc,-5,)").number(1), 0);
}

TEST(InfoReply, ModelFromHardwareVersionAndCameraIdIsTheRest) {
  auto info = parseInfoReply(readReply("QD7210.Reply.Query.INFO(1,abc,2,0,QD_7250_V2,CAM,ID,9,)"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->sipRegistered);
  EXPECT_EQ(info->usersConnected, 2);
  EXPECT_EQ(info->hardwareVersion, "QD_7250_V2");
  EXPECT_EQ(info->model, "7250");
  // The camera ID starts at field 6 and runs to the end of the list, so it keeps its own commas
  // and the closing one.
  EXPECT_EQ(info->cameraId, "CAM,ID,9,");
  EXPECT_TRUE(modelFeatures(info->model).talkAndOutput);

  // A hardware version without underscores still parses; it only leaves the model empty.
  auto bare = parseInfoReply(readReply("QD7210.Reply.Query.INFO(0,,0,0,NOUNDERSCORE,X,)"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->sipRegistered);
  EXPECT_EQ(bare->model, "");
  EXPECT_FALSE(parseInfoReply(readReply("QD7210.Reply.Q.color(1,)")));
}

// An empty model gets the same features as 7210, while the unlisted 9999 is treated like 7230,
// with PTZ.
TEST(ModelRules, FeaturesByModel) {
  struct Case {
    const char* model;
    bool ptz, talk, autoControls;
  };
  const Case cases[] = {
      {"", false, false, true},      {"7210", false, false, true}, {"7211", false, false, true},
      {"7250", false, true, true},   {"7251", false, true, true},  {"723X", true, false, false},
      {"7231", true, false, false},  {"7232", true, false, false}, {"7230", true, false, true},
      {"9999", true, false, true},
  };
  for (const Case& c : cases) {
    ModelFeatures f = modelFeatures(c.model);
    EXPECT_EQ(f.ptz, c.ptz) << c.model;
    EXPECT_EQ(f.talkAndOutput, c.talk) << c.model;
    EXPECT_EQ(f.imageAutoControls, c.autoControls) << c.model;
  }
}

TEST(CommandTexts, Formats) {
  // Eight arguments become nine values: a constant 0 is written fifth, so the fifth argument lands
  // in sixth place.
  EXPECT_EQ(cmdSetColor(1, 2, 3, 4, 1, 2, 0, 1), "QD7210.Set.color(1,2,3,4,0,1,2,0,1)");
  EXPECT_EQ(cmdSetVideo(10, 0, 1024, 25, 4, 75), "QD7210.Set.video(10,0,1024,25,4,75)");
  EXPECT_EQ(cmdPtzTurn(7, 32), "QD7210.Set.PTZ.Turn(7,32)");
  EXPECT_EQ(cmdPtzCruiseStart(3), "QD7210.Set.PTZ.Cruise(1,1,3,,,,,,,,,,,,,,,,)");
}

// The first claim sets the caller's flag, a refused claim leaves it set, and the caller has to
// clear it.
TEST(PendingRule, SecondCommandIsDroppedUntilCleared) {
  bool pending = false;
  EXPECT_TRUE(claimPending(pending));
  EXPECT_FALSE(claimPending(pending));
  pending = false;  // the response arrived
  EXPECT_TRUE(claimPending(pending));
}
