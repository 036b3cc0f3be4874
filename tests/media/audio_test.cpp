/*
 * Checks sound in both directions: camera packets go through a session's queue, ViewAudio and
 * AudioPlayer to a device, and captured PCM goes through TalkBack to RTP packets. With the null
 * device, play time moves only when a test calls advance(), so positions can be worked out
 * exactly: 8000 samples of 16 bits a second make 16 bytes a millisecond. Expected write positions
 * are the play cursor plus a lead of 5760 bytes, which is 360 ms. Tests with real threads, sockets
 * or the file device poll against a deadline instead. The media table and its sessions are shared
 * with those threads, so the tests touch them under tableLock().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/audio_player.h"
#include "media/g711.h"
#include "media/talkback.h"
#include "rtp_capture.h"

namespace orv::media {
namespace {

using test::Datagram;

// The player owns the device, and the raw pointer lets a test move its clock. The order of the
// members matters: device is initialised from d.get() before player takes d over, and the other
// way round it would be null.
struct NullPlayer {
  NullAudioDevice* device;
  AudioPlayer player;
  NullPlayer() : NullPlayer(std::make_unique<NullAudioDevice>()) {}
  explicit NullPlayer(std::unique_ptr<NullAudioDevice> d) : device(d.get()), player(std::move(d)) {
    EXPECT_TRUE(player.create());
    player.soundOn();
  }
};

// Makes test bytes that can be told from silence, since setting the lowest bit rules out zero.
// Seed 3 gives 5, 11, 19 and so on, and different seeds keep blocks apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + 1) | 1;  // never zero
  return v;
}

TEST(AudioPlayer, FirstWriteAfterAStartLands360msAhead) {
  NullPlayer p;
  p.device->advance(100);  // cursor 1600
  auto data = pattern(320, 3);
  ASSERT_TRUE(p.player.write(data.data(), data.size()));
  // 100 ms have moved the cursor to 1600, so the block starts at 1600 + 5760 = 7360 and ends at
  // 7680.
  EXPECT_EQ(1600u + 5760 + 320, p.player.writePosition());
  // Brings the cursor to 8000, just past the end of the block, so all of it has been played.
  p.device->advance(400);
  auto played = p.device->played();
  ASSERT_GE(played.size(), 1600u + 5760 + 320);
  EXPECT_EQ(std::vector<uint8_t>(5760 + 1600, 0), std::vector<uint8_t>(played.begin(), played.begin() + 7360));
  EXPECT_EQ(data, std::vector<uint8_t>(played.begin() + 7360, played.begin() + 7680));

  // After sound off and on the next write is again 360 ms ahead of the cursor.
  p.player.soundOff();
  EXPECT_FALSE(p.device->playing());
  p.player.soundOn();
  p.device->advance(50);
  ASSERT_TRUE(p.player.write(data.data(), data.size()));
  // The cursor counts from zero again after the restart: 50 ms give 800, and nothing of the
  // earlier 8000 remains.
  EXPECT_EQ(800u + 5760 + 320, p.player.writePosition());
}

TEST(AudioPlayer, WritesReachingPastTheHighMarkAreDropped) {
  NullPlayer p;
  // The lead counts as pending too, so 26140 bytes of sound fill the player to 31900.
  auto fill = pattern(31900 - 5760, 1);
  ASSERT_TRUE(p.player.write(fill.data(), fill.size()));  // 31900 pending
  auto more = pattern(160, 2);
  // This would make 32060 pending. The block is refused whole and leaves the fill level alone,
  // otherwise the 100 bytes below would not fit.
  EXPECT_FALSE(p.player.write(more.data(), more.size()));
  EXPECT_TRUE(p.player.write(more.data(), 100));  // exactly 32000 pending is allowed
  p.device->advance(10);                          // 160 bytes played
  // Playing 160 bytes left 31840 pending, so the same block now ends exactly at 32000.
  EXPECT_TRUE(p.player.write(more.data(), 160));
}

TEST(AudioPlayer, UnderrunPlaysSilenceThenResumes360msAhead) {
  NullPlayer p;
  auto first = pattern(1600, 5);
  ASSERT_TRUE(p.player.write(first.data(), first.size()));
  // 2000 ms put the cursor at 32000, while the written sound ended at 5760 + 1600 = 7360.
  p.device->advance(2000);  // the cursor runs past the written audio
  auto second = pattern(320, 9);
  ASSERT_TRUE(p.player.write(second.data(), second.size()));
  p.device->advance(2000);
  auto played = p.device->played();
  // lead, first, silence up to 2 s, then 360 ms of silence, then the second block.
  const size_t at2s = 32000, resume = at2s + 5760;
  EXPECT_EQ(first, std::vector<uint8_t>(played.begin() + 5760, played.begin() + 5760 + 1600));
  // Old sound must not be heard again while nothing new is written, so every byte between the two
  // blocks has to be zero.
  for (size_t i = 5760 + 1600; i < resume; ++i) ASSERT_EQ(0, played[i]) << i;
  EXPECT_EQ(second, std::vector<uint8_t>(played.begin() + resume, played.begin() + resume + 320));
  for (size_t i = resume + 320; i < played.size(); ++i) ASSERT_EQ(0, played[i]) << i;
}

// A device that tries a second write while the first one reads the play cursor.
struct ReentrantDevice : NullAudioDevice {
  AudioPlayer* player = nullptr;
  // These are mutable because playCursor() is const and has to count.
  mutable int nestedResults = 0, nestedWrites = 0;
  uint32_t playCursor() const override {
    // The count goes up before the nested write, so a cursor read inside that write cannot nest
    // again. The player pointer stays null during setup, which keeps create() and soundOn() out of
    // the experiment.
    if (player && nestedWrites == 0) {
      ++nestedWrites;
      uint8_t b[2] = {1, 1};
      nestedResults += player->write(b, 2) ? 1 : 0;
    }
    return NullAudioDevice::playCursor();
  }
};

TEST(AudioPlayer, ASecondConcurrentWriteIsDropped) {
  auto dev = std::make_unique<ReentrantDevice>();
  ReentrantDevice* d = dev.get();
  AudioPlayer player(std::move(dev));
  ASSERT_TRUE(player.create());
  player.soundOn();
  // Armed only now, so the first cursor read that nests belongs to the write below.
  d->player = &player;
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_TRUE(player.write(b, 4));
  EXPECT_EQ(1, d->nestedWrites);
  // The nested call runs on the same thread in the middle of the outer write. It has to return
  // false at once, because waiting for the outer write would never end.
  EXPECT_EQ(0, d->nestedResults);
  // Only the outer 4 bytes moved the position; the nested 2 left no trace.
  EXPECT_EQ(5760u + 4, player.writePosition());
}

TEST(AudioPlayer, WithoutADeviceNothingIsWritten) {
  struct NoDevice : NullAudioDevice {
    bool open() override { return false; }
  };
  AudioPlayer player(std::make_unique<NoDevice>());
  EXPECT_FALSE(player.create());
  // Called on purpose after create() has failed: the player has to bear it and still refuse the
  // write.
  player.soundOn();
  uint8_t b[2] = {};
  EXPECT_FALSE(player.write(b, 2));
}

// The file sink plays in wall-clock time: what the player wrote reaches the file 360 ms after
// the silence ahead of it, and never sooner than real time allows.
TEST(FileAudioDevice, PlaysTheRingIntoItsFileInRealTime) {
  test::ScratchDir dir;
  const std::string path = dir.file("heard.pcm");
  // Taken before the device exists, so the measured time covers all of the playing and the limit
  // at the end holds.
  const auto t0 = std::chrono::steady_clock::now();
  AudioPlayer player(std::make_unique<FileAudioDevice>(path));
  ASSERT_TRUE(player.create());
  player.soundOn();
  const auto block = pattern(3200, 4);  // 100 ms, no zero byte
  ASSERT_TRUE(player.write(block.data(), block.size()));

  std::vector<uint8_t> heard;
  auto found = heard.end();
  for (const auto deadline = t0 + std::chrono::seconds(20); std::chrono::steady_clock::now() < deadline;) {
    // The file grows while the device plays, so each round reads it again from the start.
    std::ifstream f(path, std::ios::binary);
    heard.assign(std::istreambuf_iterator<char>(f), {});
    // assign() made the iterators of the last round invalid, so found has to be set again before
    // it is used.
    found = std::search(heard.begin(), heard.end(), block.begin(), block.end());
    if (found != heard.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(found, heard.end()) << heard.size() << " bytes played, the block is not among them";
  const auto at = static_cast<size_t>(found - heard.begin());
  // A lower bound and not an exact position, because some real time passes between soundOn() and
  // the write and moves the cursor.
  EXPECT_GE(at, size_t{AudioPlayer::kLead});
  // An odd offset would split the 16-bit samples and turn the sound into noise.
  EXPECT_EQ(at % 2, 0u);
  EXPECT_TRUE(std::all_of(heard.begin(), found, [](uint8_t b) { return b == 0; }));

  player.soundOff();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // At 16 bytes a millisecond, 500 ms allow at most 8000 bytes.
  EXPECT_LE(static_cast<long long>(f.tellg()), ms * 16) << "played faster than 8000 samples a second";
}

// Builds a packet with the 12-byte RTP header: version 2, no marker, timestamp 0 and SSRC 1. The
// sequence number goes high byte first, so 300 becomes 1, 44.
Datagram rtp(uint8_t pt, uint16_t seq, const std::vector<uint8_t>& payload) {
  Datagram d = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 1};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// The table is declared first because audio keeps a reference to it. Slot 0 is put in use in the
// constructor, before queue() dereferences its session.
struct AudioRig {
  MediaTable table;
  NullPlayer out;
  ViewAudio audio{table, 0, &out.player, 0};
  AudioRig() {
    std::lock_guard g(table.tableLock());
    table.use(0).callHandle = 1;
  }
  void queue(const Datagram& d) {
    std::lock_guard g(table.tableLock());
    table.session(0)->audioQueue.push(d.data(), d.size());
  }
};

// 20 ms PCMA packets: nothing until 60 are queued, then at most 7 (1120 bytes) per pass.
TEST(ViewAudio, PlaysPcmaOnceSixtyPacketsAreQueued) {
  AudioRig rig;
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 59; ++i) {
    payloads.push_back(pattern(160, uint8_t(i)));
    rig.queue(rtp(8, uint16_t(i), payloads.back()));
  }
  EXPECT_EQ(0u, rig.audio.pass());
  payloads.push_back(pattern(160, 59));
  rig.queue(rtp(8, 59, payloads.back()));
  EXPECT_EQ(160u, rig.audio.pass());  // one out, 59 left: the queue holds back the rest
  for (int i = 60; i < 70; ++i) {
    payloads.push_back(pattern(160, uint8_t(i)));
    rig.queue(rtp(8, uint16_t(i), payloads.back()));
  }
  // 59 + 10 = 69 packets are queued. Ten could leave before the queue holds back, but a pass stops
  // at seven, so 62 remain.
  EXPECT_EQ(1120u, rig.audio.pass());
  rig.out.device->advance(1000);
  auto played = rig.out.device->played();
  // One packet from the second pass and seven from the third make 8 * 160 = 1280 samples, or 2560
  // bytes after the lead.
  std::vector<int16_t> expect(1280);
  std::vector<uint8_t> law;
  for (int i = 0; i < 8; ++i) law.insert(law.end(), payloads[i].begin(), payloads[i].end());
  alawDecode(law.data(), law.size(), expect.data());
  ASSERT_GE(played.size(), 5760u + 2560);
  EXPECT_EQ(0, std::memcmp(expect.data(), played.data() + 5760, 2560));
  // Another view does not write; neither does any view while sound is off.
  ViewAudio other(rig.table, 0, &rig.out.player, 1);
  auto before = rig.out.player.writePosition();
  // Seven more bring the queue from 62 back to 69, enough for a full pass.
  for (int i = 70; i < 77; ++i) rig.queue(rtp(8, uint16_t(i), pattern(160, 1)));
  // The view that does not play still takes its packets off the queue; only the write to the
  // player is left out.
  EXPECT_EQ(1120u, other.pass());
  EXPECT_EQ(before, rig.out.player.writePosition());
}

// A PCMA stream from ffmpeg through the receive thread plays the samples ffmpeg decodes.
TEST(ViewAudio, FfmpegPcmaStreamThroughTheReceivePath) {
  if (!test::haveFfmpeg()) GTEST_SKIP();
  test::ScratchDir dir;
  test::RtpCapture cap;
  ASSERT_TRUE(test::captureRtp("-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -af asetnsamples=n=160 "
                               "-c:a pcm_alaw -ar 8000 -ac 1 -f rtp",
                               cap));
  AudioRig rig;
  PortAllocator ports(udpPortInUse, 37750);
  uint16_t port;
  {
    std::lock_guard g(rig.table.tableLock());
    ASSERT_EQ(1, rig.table.session(0)->openSockets(monotonicMs(), ports));
    rig.table.session(0)->mediaAddress = "127.0.0.1";
    port = rig.table.session(0)->localAudioPort;
  }
  MediaReceiver receiver(rig.table);
  receiver.start();
  UdpSocket s;
  ASSERT_TRUE(s.open());
  for (const auto& d : cap.rtp) ASSERT_TRUE(s.sendTo(d.data(), d.size(), "127.0.0.1", port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The lock is taken anew in each round and let go at its end, so the receive thread can add
  // packets in between.
  for (;;) {
    std::lock_guard g(rig.table.tableLock());
    if (rig.table.session(0)->audioQueue.size() == cap.rtp.size() || std::chrono::steady_clock::now() > deadline) break;
  }
  // Stopped before the queue is read, so the number of packets is fixed and the sums below are
  // exact.
  receiver.stop();
  ASSERT_GT(cap.rtp.size(), 100u);
  size_t taken = 0, n;
  std::vector<uint8_t> played;
  while ((n = rig.audio.pass()) > 0) {
    taken += n;
    // One A-law byte is one sample and 8 samples are a millisecond, so 1120 bytes advance 140 ms.
    // The fill level thus stays level and no write is refused at the high mark.
    rig.out.device->advance(n / 8);  // play as fast as it arrives
  }
  rig.out.device->advance(1000);
  played = rig.out.device->played();
  // The last 59 packets stay queued (the queue hands nothing out below 60).
  size_t payloadBytes = 0;
  // Written as i + 59 < size because size - 59 would wrap around for a short capture. The 12 bytes
  // taken off are the RTP header.
  for (size_t i = 0; i + 59 < cap.rtp.size(); ++i) payloadBytes += cap.rtp[i].size() - 12;
  EXPECT_EQ(payloadBytes, taken);
  std::vector<uint8_t> law;
  for (size_t i = 0; i + 59 < cap.rtp.size(); ++i) law.insert(law.end(), cap.rtp[i].begin() + 12, cap.rtp[i].end());
  std::vector<int16_t> expect(law.size());
  alawDecode(law.data(), law.size(), expect.data());
  ASSERT_GE(played.size(), 5760 + expect.size() * 2);
  EXPECT_EQ(0, std::memcmp(expect.data(), played.data() + 5760, expect.size() * 2));
  // A 440 Hz tone: about 880 zero crossings a second.
  int crossings = 0;
  for (size_t i = 1; i < expect.size(); ++i) crossings += (expect[i - 1] < 0) != (expect[i] < 0);
  // The expected samples come from alawDecode() itself, so the comparison above would miss a wrong
  // decoder; the pitch does not. For 91 packets, 14560 samples or 1.82 s, about 1602 crossings are
  // due.
  EXPECT_NEAR(880.0 * expect.size() / 8000, crossings, 20);
}

uint16_t seqOf(const std::vector<uint8_t>& p) { return uint16_t(p[2] << 8 | p[3]); }
// Each byte is widened before the shift, since a high byte of 128 or more would not fit a signed
// int.
uint32_t tsOf(const std::vector<uint8_t>& p) { return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]; }

TEST(TalkBack, PcmuChunkGivesTwoPacketsThenDtmfContinuesTheSequence) {
  TalkBack tb;
  tb.setPayloadType(0);
  CaptureChunk chunk;
  chunk.pcm = pattern(1920, 4);
  chunk.timestamp = 2040;
  // 1920 bytes are 960 samples, cut into two slices of 480, and each sample becomes one PCMU byte.
  EXPECT_EQ(2, tb.encodeChunk(chunk));
  EXPECT_EQ(8, pushDtmfDigit(tb.sendQueue(), '#', 16000));
  // Lower-case letters are no DTMF digits: nothing is queued and no sequence number is used up.
  EXPECT_EQ(0, pushDtmfDigit(tb.sendQueue(), 'a', 16000));
  std::vector<std::vector<uint8_t>> pk(10);
  for (auto& p : pk) ASSERT_TRUE(tb.sendQueue().pop(p));
  std::vector<uint8_t> none;
  EXPECT_FALSE(tb.sendQueue().pop(none));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(12u + 480, pk[i].size());
    EXPECT_EQ(0x80, pk[i][0]);
    EXPECT_EQ(0x80 | 0, pk[i][1]);  // marker, PCMU
    EXPECT_EQ(2040u, tsOf(pk[i]));
    EXPECT_EQ(7210u, uint32_t(pk[i][8]) << 24 | uint32_t(pk[i][9]) << 16 | uint32_t(pk[i][10]) << 8 | pk[i][11]);
    std::vector<int16_t> pcm(480);
    std::memcpy(pcm.data(), chunk.pcm.data() + i * 960, 960);
    std::vector<uint8_t> law(480);
    ulawEncode(pcm.data(), 480, law.data());
    EXPECT_EQ(law, std::vector<uint8_t>(pk[i].begin() + 12, pk[i].end()));
  }
  // Sound and digits draw their numbers from the same queue, so the receiver sees 1 to 10 without
  // a gap.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, seqOf(pk[i]));
  // The duration grows by 160 samples, 20 ms, per packet up to 960. The final packet is sent three
  // times so that losing one does not lose the end of the digit.
  const int durations[8] = {160, 320, 480, 640, 800, 960, 960, 960};
  for (int i = 0; i < 8; ++i) {
    const auto& p = pk[2 + i];
    ASSERT_EQ(16u, p.size());
    // Only the first packet of a digit carries the marker bit, and all eight keep the timestamp of
    // its start.
    EXPECT_EQ(i == 0 ? 0x80 | 101 : 101, p[1]);
    EXPECT_EQ(16000u, tsOf(p));
    EXPECT_EQ(11, p[12]);
    // The top bit marks the end of the event and is set in the last three packets only; the low
    // six bits hold the volume.
    EXPECT_EQ(i >= 5, (p[13] & 0x80) != 0);
    if (i >= 5) {
      EXPECT_EQ(0, p[13] & 0x3F);
    }
    EXPECT_EQ(durations[i], p[14] << 8 | p[15]);
  }
  EXPECT_EQ(12, dtmfEvent('A'));
  EXPECT_EQ(10, dtmfEvent('*'));
  EXPECT_EQ(-1, dtmfEvent('e'));
}

TEST(TalkBack, G729ChunkIsSixFramesPerSlice) {
  TalkBack tb;
  tb.setPayloadType(18);
  CaptureChunk chunk;
  chunk.pcm.resize(960);
  for (int i = 0; i < 480; ++i) {
    int16_t v = int16_t(5000 * std::sin(i * 0.3));
    std::memcpy(&chunk.pcm[i * 2], &v, 2);
  }
  EXPECT_EQ(1, tb.encodeChunk(chunk));
  std::vector<uint8_t> p;
  ASSERT_TRUE(tb.sendQueue().pop(p));
  // G.729 turns 10 ms, or 80 samples, into 10 bytes, so 480 samples give six frames and 60 bytes.
  EXPECT_EQ(12u + 60, p.size());
  EXPECT_EQ(0x80 | 18, p[1]);
  tb.setPayloadType(3);
  // Payload type 3 has no encoder here, so the chunk yields no packet.
  EXPECT_EQ(0, tb.encodeChunk(chunk));
}

TEST(AudioCapture, WholeSixtyMsUnitsWithTimestampsFromTheReference) {
  auto dev = std::make_unique<NullCaptureDevice>();
  NullCaptureDevice* d = dev.get();
  uint64_t wall = 1'000'000;
  // The clock is passed in, so the timestamps depend on wall alone and not on how fast the test
  // runs.
  AudioCapture cap(std::move(dev), [&] { return wall; });
  std::vector<CaptureChunk> got;
  cap.setConsumer([&](CaptureChunk&& c) { got.push_back(std::move(c)); });
  cap.resetReference();
  ASSERT_TRUE(cap.enable());
  auto pcm = pattern(1000, 1);
  d->feed(pcm.data(), pcm.size());
  // resetReference() puts the reference 2000 ms back, so these 60 ms make it 2060.
  wall += 60;
  EXPECT_EQ(960u, cap.readAvailable());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 960), got[0].pcm);
  EXPECT_EQ(2000u, got[0].timestamp);  // 2060 ms since the reference, less the 60 ms chunk
  EXPECT_EQ(0u, cap.readAvailable());  // 40 bytes wait
  auto more = pattern(3000, 2);        // wraps the 3840-byte buffer
  d->feed(more.data(), more.size());
  // 40 + 3000 = 3040 bytes hold three units of 960, and 160 bytes stay behind.
  EXPECT_EQ(2880u, cap.readAvailable());
  std::vector<uint8_t> expect(pcm.begin() + 960, pcm.end());
  // The consumer gets all three units as one chunk: the 40 bytes left over come first, then 2840
  // new ones, in order across the wrap.
  expect.insert(expect.end(), more.begin(), more.begin() + 2840);
  EXPECT_EQ(expect, got[1].pcm);
}

// The talk-back threads carry captured sound to the camera's audio port as RTP.
TEST(TalkBack, ThreadsSendToTheCameraAndEndWhenTheCallIsGone) {
  MediaTable table;
  PortAllocator ports(udpPortInUse, 38750);
  // Port 0 lets the system pick a free port, which getsockname() then reports in network byte
  // order.
  int camFd = test::bindLoopback(0);
  ASSERT_GE(camFd, 0);
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  getsockname(camFd, reinterpret_cast<sockaddr*>(&sa), &sl);
  {
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(0);
    // The same handle is passed to tb.start(), which ties the talk-back to this session.
    s.callHandle = 77;
    ASSERT_EQ(1, s.openSockets(monotonicMs(), ports));
    s.setRemote(MediaKind::Audio, "127.0.0.1", ntohs(sa.sin_port));
  }
  TalkBack tb;
  tb.start(77, 8, udpTalkBackSender(table));
  CaptureChunk chunk;
  // 2880 bytes are three slices of 960, hence the three packets awaited below.
  chunk.pcm = pattern(2880, 3);
  chunk.timestamp = 2000;
  tb.pushChunk(std::move(chunk));
  std::vector<std::vector<uint8_t>> got;
  uint8_t buf[2000];
  while (got.size() < 3) {
    pollfd p{camFd, POLLIN, 0};
    // Gives up after 5 s without a packet, so a failure shows in the count below and does not hang
    // the test.
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(camFd, buf, sizeof buf, 0);
    got.emplace_back(buf, buf + n);
  }
  ASSERT_EQ(3u, got.size());
  for (const auto& p : got) {
    EXPECT_EQ(12u + 480, p.size());
    EXPECT_EQ(0x80 | 8, p[1]);
  }
  // From here on the call no longer exists, and the chunk pushed next has to be taken off both
  // queues without a session to send through.
  table.release(0);
  tb.pushChunk(CaptureChunk{pattern(960, 1), 3000});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tb.sendQueue().size() + tb.captureQueueSize() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tb.stop();
  EXPECT_FALSE(tb.talking());
  close(camFd);
}

}  // namespace
}  // namespace orv::media

namespace orv::media {
namespace {

// Talk-back takes the last capture device of the list, or the default one without a list; a
// machine without any input leaves talk-back without sound instead of failing.
TEST(AudioDevices, TalkBackUsesTheLastCaptureDevice) {
  auto inputs = captureDevices();
  // The expectation is worked out from the list of this machine, so the test holds with or without
  // sound hardware.
  EXPECT_EQ(inputs.empty() ? -1 : inputs.back().id, talkBackCaptureDevice());
  AudioCapture cap(std::make_unique<PortAudioCapture>(talkBackCaptureDevice()));
  const bool on = cap.enable();
  // Nothing is demanded when inputs exist, because a listed device may still fail to open; then
  // only enable() and active() have to agree.
  if (inputs.empty()) {
    EXPECT_FALSE(on);
  }
  EXPECT_EQ(on, cap.active());
  // Runs even when enable() failed, so it must also work on a capture that never started.
  cap.disable();
  EXPECT_FALSE(cap.active());
}

}  // namespace
}  // namespace orv::media
