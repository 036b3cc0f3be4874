// Replies read into typed records and the Set commands built from them.
#include <gtest/gtest.h>

#include "client/camera/command/camera_settings.h"

using namespace orv::camera;

// A reply as the camera writes it, sent back unchanged by the matching Set command.
TEST(TypedReplies, ReplyReadsBackIntoItsSetCommand) {
  struct Case {
    const char* reply;
    const char* set;
  };
  // The replies end in a comma before the bracket and the Set texts do not. The net reply carries
  // nine fields but its Set command eight: the ninth, the camera's current address, is read and
  // not sent back.
  const Case cases[] = {
      {"QD7210.Reply.Q.Video(7,1,512,25,20,75,)", "QD7210.Set.video(7,1,512,25,20,75)"},
      {"QD7210.Reply.Q.color(10,20,30,40,0,1,3,1,1,)", "QD7210.Set.color(10,20,30,40,0,1,3,1,1)"},
      {"QD7210.Reply.Query.net(2,10.0.0.5,255.0.0.0,10.0.0.1,8.8.8.8,,joe,pw,10.0.0.5,)",
       "QD7210.Set.net(2,10.0.0.5,255.0.0.0,10.0.0.1,8.8.8.8,,joe,pw)"},
      {"QD7210.Reply.Query.MD(15,10,7,5,1,10,20,100,90,0,0,0,0,0,1,5,5,80,80,127.0.0.1,2001,1,1,0,1,)",
       "QD7210.Set.MD(15,10,7,5,1,10,20,100,90,0,0,0,0,0,1,5,5,80,80,127.0.0.1,2001,1,1,0,1)"},
      {"QD7210.Reply.Query.DI(1,1,,,1,1,0,1,1,)", "QD7210.Set.DI(1,1,,,1,1,0,1,1)"},
      {"QD7210.Reply.Query.ftp(ftp.example,bob,secret,)", "QD7210.Set.ftp(ftp.example,bob,secret)"},
      {"QD7210.Reply.Query.smtp(mx,u,p,a@b,c@d,,,Alarm,Motion,)", "QD7210.Set.smtp(mx,u,p,a@b,c@d,,,Alarm,Motion)"},
  };
  for (const Case& c : cases) {
    const Reply r = readReply(c.reply);
    // Stays empty when no case matches, so an unexpected kind fails twice: once in the default
    // branch with the reply text, once in the comparison below.
    std::string built;
    switch (r.kind) {
      case ReplyKind::Video: built = cmdSetVideo(*parseVideoReply(r)); break;
      case ReplyKind::Color: built = cmdSetColor(*parseColorReply(r)); break;
      case ReplyKind::Net: built = cmdSetNet(*parseNetReply(r)); break;
      case ReplyKind::Md: built = cmdSetMd(*parseMdReply(r)); break;
      case ReplyKind::Di: built = cmdSetDi(*parseDiReply(r)); break;
      case ReplyKind::Ftp: built = cmdSetFtp(*parseFtpReply(r)); break;
      case ReplyKind::Smtp: built = cmdSetSmtp(*parseSmtpReply(r)); break;
      default: ADD_FAILURE() << "not read: " << c.reply;
    }
    EXPECT_EQ(built, c.set) << c.reply;
  }
}

TEST(TypedReplies, ReaderRefusesOtherKindsAndKeepsTheFieldRules) {
  const Reply color = readReply("QD7210.Reply.Q.color(1,2,3,4,0,1,2,0,1,)");
  EXPECT_FALSE(parseVideoReply(color));
  EXPECT_FALSE(parseNetReply(color));
  EXPECT_FALSE(parseCruiseReply(color));

  // Network fields are kept to 64 characters; the camera's current address comes ninth.
  const std::string longName(80, 'u');
  // The long name is the seventh field. It loses its last 16 characters, and the fields behind it
  // must still be found at their own places, which the check of the ninth one proves.
  auto net = parseNetReply(readReply("QD7210.Reply.Query.net(1,a,b,c,d,e," + longName + ",p,127.0.0.9,)"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->pppoeUser, std::string(64, 'u'));
  EXPECT_EQ(net->currentIp, "127.0.0.9");

  // A DI reply: fields 3, 4 and 6 do not take part in the comparison.
  auto a = parseDiReply(readReply("QD7210.Reply.Query.DI(1,0,x,y,1,1,0,0,1,)"));
  // Against the reply above, fields 3 and 4 are empty instead of x and y, and field 6 is 7 instead
  // of 1; the rest is the same.
  auto b = parseDiReply(readReply("QD7210.Reply.Query.DI(1,0,,,1,7,0,0,1,)"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->sameSettings(*b));
  // The two records were equal a line earlier, so this single write is what must make them differ.
  b->outputType = 0;
  EXPECT_FALSE(a->sameSettings(*b));
}

TEST(TypedReplies, PresetNames) {
  std::string all = "QD7210.Reply.Query.PTZ.Preset(0,";
  // The loop counts from 1 and names from 0, so the 20-character name at i == 3 is the one looked
  // for in names[2].
  for (int i = 1; i <= 16; ++i) all += (i == 3 ? std::string(20, 'n') : "P" + std::to_string(i)) + ",";
  auto p = parsePresetReply(readReply(all + ")"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->names[0], "P1");
  EXPECT_EQ(p->names[2], "") << "a name of 20 characters reads as empty";
  EXPECT_EQ(p->names[15], "P16");

  // With 1 as the first field the reply holds a single name: "Other" is present in the text but
  // must not reach names[1]. With 0, as above, it holds all sixteen.
  auto one = parsePresetReply(readReply("QD7210.Reply.Query.PTZ.Preset(1,Gate,Other,)"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->names[0], "Gate");
  EXPECT_EQ(one->names[1], "");
}

TEST(TypedReplies, CruisePathShortTextsOnly) {
  // The third field is the dwell and the steps start at the fifth, so 4, 16, an empty text and 123
  // land in steps[0] to steps[3].
  auto c = parseCruiseReply(readReply("QD7210.Reply.Query.PTZ.Cruise(1,3,15,2,4,16,,123,,,,,,,,,,,,,)"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dwell, "15");
  EXPECT_EQ(c->steps[0], "4");
  EXPECT_EQ(c->steps[1], "16");
  EXPECT_EQ(c->steps[2], "");
  EXPECT_EQ(c->steps[3], "") << "more than two characters reads as empty";
  // The dwell follows the same two-character limit as the steps: "100" is dropped whole, not cut
  // to "10".
  auto longDwell = parseCruiseReply(readReply("QD7210.Reply.Query.PTZ.Cruise(1,1,100,0,,,,,,,,,,,,,,,,,)"));
  EXPECT_EQ(longDwell->dwell, "");
}

TEST(SetCommands, MotionDetectionAreasAndSensitivity) {
  MdParams m;
  m.sens = sensitivityValues(Sensitivity::Medium);
  m.areas[0] = {1, 10, 20, 100, 90};
  m.areas[1] = {1, 30, 30, 0, 90};  // no width: four zeros
  // The flag is 0 and the height negative; this area goes out as five zeros. The area before it
  // keeps its flag and sends 1,0,0,0,0.
  m.areas[2] = {0, 5, 5, 80, -1};
  m.notifyIp = "127.0.0.1";
  m.notifyPhone = "2001";
  m.invokeDo = 1;
  // The numbers in order: 20,20,10 for Medium, 5 from the default of MdParams, three areas of five
  // numbers, the two notify texts, then four switches.
  EXPECT_EQ(cmdSetMd(m), "QD7210.Set.MD(20,20,10,5,1,10,20,100,90,1,0,0,0,0,0,0,0,0,0,127.0.0.1,2001,1,1,0,0)");

  EXPECT_EQ(sensitivityOf({50, 50, 15}), Sensitivity::Low);
  EXPECT_EQ(sensitivityOf({15, 10, 7}), Sensitivity::High);
  // Three values that match no level read as Medium, so the caller has a level to show whatever
  // the camera holds.
  EXPECT_EQ(sensitivityOf({1, 2, 3}), Sensitivity::Medium);

  MdParams other = m;
  other.notifyIp = "10.1.1.1";  // read and not used: not a change
  EXPECT_TRUE(m.sameSettings(other));
  // Area 2 is sent as zeros whether x is 5 or 6, yet the records must differ: sameSettings
  // compares the stored values, not the command text.
  other.areas[2].x = 6;
  EXPECT_FALSE(m.sameSettings(other));
}

// A comma or bracket inside a text would start a new field or end the command, so the builders
// drop those characters, and line breaks too, and keep the rest of the text.
TEST(SetCommands, TextsCannotShiftFields) {
  FtpParams f{"host,evil", "us(er)", "pa,ss"};
  EXPECT_EQ(cmdSetFtp(f), "QD7210.Set.ftp(hostevil,user,pass)");
  EXPECT_EQ(cmdPtzPresetSave(4, "Gate,1)"), "QD7210.Set.PTZ.Preset(1,4,Gate1)");
  NetParams n{"1", "1.2.3.4", "255.0.0.0", "", "", "", "a,b", "x\ny", ""};
  EXPECT_EQ(cmdSetNet(n), "QD7210.Set.net(1,1.2.3.4,255.0.0.0,,,,ab,xy)");
}

TEST(SetCommands, PtzTexts) {
  struct Case {
    std::string got, want;
  };
  // The braces leave all sixteen steps as empty texts. An empty step is sent as 0 by the save
  // command, and the first one ends the count.
  std::array<std::string, 16> steps{};
  steps[0] = "3";
  steps[1] = "7";
  steps[3] = "9";  // after the empty third step: not counted, still sent
  // The texts are built here, so steps must be filled before this point; the later fill does not
  // change them. The save row reads 2, dwell 10, path 3, count 2, then the sixteen steps 3,7,0,9
  // and twelve zeros.
  const Case cases[] = {
      {cmdQueryCruise(1), "QD7210.Query.PTZ.Cruise(1,1)"},
      {cmdPtzZoom(2), "QD7210.Set.PTZ.Zoom(2)"},
      {cmdPtzPresetGo(4), "QD7210.Set.PTZ.Preset(0,4,)"},
      {cmdPtzPresetSave(16, "Gate"), "QD7210.Set.PTZ.Preset(1,16,Gate)"},
      {cmdPtzCruiseStop(), "QD7210.Set.PTZ.Cruise(0,,,,,,,,,,,,,,,,,,)"},
      {cmdPtzCruiseStart(5), "QD7210.Set.PTZ.Cruise(1,1,5,,,,,,,,,,,,,,,,)"},
      {cmdPtzCruiseSave("10", 3, steps), "QD7210.Set.PTZ.Cruise(2,10,3,2,3,7,0,9,0,0,0,0,0,0,0,0,0,0,0,0)"},
      {cmdPtzAutoPan(true), "QD7210.Set.PTZ.AutoPan(1,1)"},
      {cmdPtzAutoPan(false), "QD7210.Set.PTZ.AutoPan(0,1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(cruiseStepCount({}), 0);
  // With no empty step left the count must stop at the end of the array.
  steps.fill("1");
  EXPECT_EQ(cruiseStepCount(steps), 16);
}

TEST(DeviceRules, LineSpeedAndResolutionLists) {
  EXPECT_EQ(cmdSetVideo(lineSpeedPreset(2)), "QD7210.Set.video(4,1,384,20,10,60)");  // "Cable"
  EXPECT_EQ(cmdSetVideo(lineSpeedPreset(0)), "QD7210.Set.video(1,1,64,10,12,30)");   // "56k"

  struct Case {
    int pt, code, index;
  };
  // A code without an entry of its own still gets an index: with 96, code 3 gives 2 and with 99,
  // code 11 gives 3. The two-entry list of 34 holds code 10 at its last index, 1. A pt without a
  // list gives -1.
  const Case cases[] = {{34, 1, 0},  {34, 4, 1},  {34, 10, 1}, {96, 1, 0},  {96, 4, 1}, {96, 7, 2},
                        {99, 10, 3}, {99, 11, 3}, {96, 3, 2},  {0, 4, -1}, {26, 4, -1}};
  for (const Case& c : cases) EXPECT_EQ(resolutionIndex(c.pt, c.code), c.index) << c.pt << " " << c.code;
  EXPECT_EQ(resolutionNames(34).size(), 2u);
  EXPECT_EQ(resolutionNames(99).size(), 4u);
  EXPECT_TRUE(resolutionNames(8).empty());
  EXPECT_EQ(resolutionCode(2), 7);
  EXPECT_EQ(resolutionCode(3), 10);
  EXPECT_EQ(bitrateIndex(512), 4);
  // A rate between two entries still selects one, and a rate far above the list stays at index 6.
  EXPECT_EQ(bitrateIndex(300), 2);
  EXPECT_EQ(bitrateIndex(5000), 6);
}

TEST(DeviceRules, DetectionAreaFromADrag) {
  struct Case {
    int x0, y0, x1, y1;
    MdArea want;
  };
  // The corners are clamped before the size is taken: in the last row y runs from 0 to 90, so the
  // height is 90 and not 95. The 40 left in x is then raised to 80. Near the far edge the start
  // moves back instead: 270 - 80 = 190 and 190 - 80 = 110.
  const Case cases[] = {
      {10, 20, 110, 120, {1, 10, 20, 100, 100}},
      {110, 120, 10, 20, {1, 10, 20, 100, 100}},   // dragged up and left
      {0, 0, 300, 239, {1, 0, 0, 270, 190}},       // kept within 270 x 190
      {50, 50, 60, 55, {1, 50, 50, 80, 80}},       // at least 80 x 80
      {260, 180, 265, 185, {1, 190, 110, 80, 80}}, // grown back from the edge
      {-30, -5, 40, 90, {1, 0, 0, 80, 90}},
  };
  for (const Case& c : cases) {
    // The last argument comes back unchanged as the first member of the area.
    const MdArea a = areaFromDrag(c.x0, c.y0, c.x1, c.y1, 1);
    EXPECT_EQ(a, c.want) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1 << " -> " << a.x << "," << a.y
                         << " " << a.w << "x" << a.h;
  }
}
