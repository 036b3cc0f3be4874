// Recordings checked by independent readers: ffprobe reads the layout, ffmpeg decodes every
// picture, and the decoded pictures equal those of the camera's stream.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "rec_test_util.h"
#include "recording/avi_reader.h"
#include "recording/recorder.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

std::map<std::string, std::string> probe(const std::string& file, const std::string& stream, const std::string& entries) {
  std::map<std::string, std::string> m;
  for (const std::string& l : test::lines(test::capture("ffprobe -v error -select_streams " + stream +
                                                        " -show_entries stream=" + entries + " -of default=nw=1 " + file))) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

// What ffmpeg reports while decoding the whole file (nothing for a sound file).
std::string decodeErrors(const std::string& file) {
  return test::capture("ffmpeg -nostdin -v error -i " + file + " -f null -", true);
}

// The md5 of every decoded picture, in order; what the decoder reports ends up in *errors.
std::vector<std::string> decodedPictures(const std::string& file, std::string* errors) {
  if (errors) *errors = decodeErrors(file);
  const std::string out = test::capture("ffmpeg -v error -i " + file + " -map 0:v -fps_mode passthrough -f framemd5 -");
  std::vector<std::string> md5;
  for (const std::string& l : test::lines(out)) {
    if (l.empty() || l[0] == '#') continue;
    md5.push_back(l.substr(l.rfind(',') + 1));
  }
  return md5;
}

struct Case {
  const char* codec;
  int width, height;
  const char* tag;
  int timeBase;        // the MPEG-4 VOL's ticks a second (0: the picture rate)
  bool fillersSilent;  // decoders take the filler frames without a word (not for H.263)
};

class RecordedFile : public ::testing::TestWithParam<Case> {};

// A 10 fps camera with 20 ms audio chunks, recorded as the decode thread hands it over: the file
// declares 30 pictures a second, so filler frames keep the video in step with the sound.
TEST_P(RecordedFile, IndependentReadersAcceptItAndDecodeThePicturesOfTheStream) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Case c = GetParam();
  ScratchDir dir;
  const test::CodedStream s = test::encodeStream(dir, c.codec, c.width, c.height, 10, 4.0, 10, c.timeBase);
  ASSERT_GT(s.pictures.size(), 30u);
  ASSERT_TRUE(s.key[0]);
  const auto audio = test::alawChunks(dir, 4.0);
  ASSERT_EQ(audio.size(), 200u);

  RecordingStore store(dir.file("rec.dat"), dir.path());
  Recorder rec(store);
  rec.setPictureSizeSource([&] { return media::PictureSize{c.width, c.height}; });
  std::string msg;
  ASSERT_EQ(kRecordOk, rec.start(dir.path(), "file", RecorderSettings{}, &msg)) << msg;
  rec.flush();
  const std::string path = rec.currentFile();
  size_t a = 0;
  for (size_t i = 0; i < s.pictures.size(); ++i) {
    if (s.key[i]) rec.allowStart();
    rec.videoPicture(s.pictures[i].data(), s.pictures[i].size(), s.key[i], uint8_t(s.payloadType), 0);
    for (int k = 0; k < 5 && a < audio.size(); ++k, ++a)
      if (rec.acceptsAudio()) rec.audioPayload(audio[a].data(), audio[a].size(), 8);
  }
  rec.stop();
  rec.flush();
  EXPECT_FALSE(rec.recording());
  const std::vector<uint8_t> list = test::readFile(dir.file("rec.dat"));
  EXPECT_EQ(std::string(list.begin(), list.end()), path + "^");

  AviReader r;
  ASSERT_EQ(AviReader::Error::None, r.open(path));
  size_t pictures = 0, fillers = 0;
  for (const auto& ch : r.video()) (ch.size > avi::kFillerLimit ? pictures : fillers)++;
  EXPECT_EQ(pictures, s.pictures.size());
  EXPECT_EQ(fillers, rec.fillersWritten());
  EXPECT_GT(fillers, pictures);  // 10 of 30 pictures a second are the camera's

  const auto v = probe(path, "v:0", "codec_tag_string,width,height,nb_frames");
  EXPECT_EQ(v.at("codec_tag_string"), c.tag);
  EXPECT_EQ(v.at("width"), std::to_string(c.width));
  EXPECT_EQ(v.at("height"), std::to_string(c.height));
  EXPECT_EQ(v.at("nb_frames"), std::to_string(pictures + fillers));
  const auto au = probe(path, "a:0", "codec_name,sample_rate,channels");
  EXPECT_EQ(au.at("codec_name"), "pcm_alaw");
  EXPECT_EQ(au.at("sample_rate"), "8000");
  EXPECT_EQ(au.at("channels"), "1");
  // Audio and video end together (within the lag rule's tolerance).
  const double video = std::stod(probe(path, "v:0", "duration").at("duration"));
  const double sound = double(r.audioBytes()) / 8000.0;
  EXPECT_NEAR(video, sound, 0.2);

  std::string errors, srcErrors;
  const auto got = decodedPictures(path, &errors);
  // MPEG-4 fillers are not-coded pictures: ffmpeg decodes the file without an error. An H.263
  // filler has no picture start code and is rejected on its own (filler_frame.h says why).
  if (c.fillersSilent) EXPECT_EQ(errors, "");
  else
    for (const std::string& l : test::lines(errors))
      EXPECT_TRUE(l.find("Bad picture start code") != std::string::npos || l.find("header damaged") != std::string::npos ||
                  l.find("Error while decoding stream") != std::string::npos || l.find("Last message repeated") != std::string::npos)
          << l;
  const auto want = decodedPictures(s.elementary, &srcErrors);
  ASSERT_EQ(want.size(), s.pictures.size());
  // Filler frames are not pictures: what ffmpeg shows for them repeats the picture before.
  std::vector<std::string> distinct;
  for (const auto& m : got)
    if (distinct.empty() || distinct.back() != m) distinct.push_back(m);
  std::vector<std::string> wantDistinct;
  for (const auto& m : want)
    if (wantDistinct.empty() || wantDistinct.back() != m) wantDistinct.push_back(m);
  EXPECT_EQ(distinct, wantDistinct);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordedFile,
                         ::testing::Values(Case{"mpeg4", 352, 288, "XVID", 30, true},
                                           Case{"mpeg4", 352, 288, "XVID", 30000, true},
                                           Case{"h263", 176, 144, "H263", 0, false}),
                         [](const auto& i) {
                           return std::string(i.param.codec) + (i.param.timeBase ? "_vol" + std::to_string(i.param.timeBase) : "");
                         });

}  // namespace
}  // namespace orv::recording
