// VideoChannel: the media object of one camera view. Its decode thread takes the call's video
// datagrams, rebuilds coded pictures (RFC 3016 MPEG-4, RFC 2190 H.263, RFC 6184 H.264 on the
// payload type the call's session names), watches for loss (H.264: asks the camera for a key
// frame with an RTCP picture loss indication when it takes feedback),
// decodes them with libavcodec (VideoDecoder, one context for the view, made anew at every key
// frame that changes the codec or the picture size), converts the decoder's 4:2:0 planes straight
// into the view's off-screen picture, and hands pictures to the renderer and the recorder.
//
// Thread: the decode thread is the only user of the decoders, buffers and assembly state; the
// GUI thread reads the statistics (atomics) and the renderer's flags and hand-off. The decode
// thread sleeps on the entry's arrival signal (MediaDirectory::arrivals) until the receive
// thread has queued datagrams for it, then empties the video queue and drives the view's audio.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/h264_depacketizer.h"
#include "media/media_session.h"
#include "media/video_decoder.h"
#include "media/view_renderer.h"

namespace orv::media {

// The recorder as the decode thread sees it.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // A key frame arrived: a recording that waits for one may start now.
  virtual void allowStart() = 0;
  virtual void videoPicture(const uint8_t* data, size_t len, bool keyFrame, uint8_t payloadType,
                            uint32_t timestamp) = 0;
};

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Picture size of the H.263 source format field; 0 x 0 for the reserved and extended values.
PictureSize h263SourceSize(int src);

class VideoChannel {
 public:
  enum State { kIdle = 0, kInitialised = 1, kMpeg4Running = 3 };
  static constexpr size_t kAssemblySize = 61440;
  // The largest MPEG-4 picture shown.
  static constexpr int kMaxWidth = 720;
  static constexpr int kMaxHeight = 576;
  // H.263 pictures are shown up to this many bytes of 4:2:0 (CIF and smaller).
  static constexpr size_t kH263PictureLimit = 322880;
  // Video datagrams taken from the queue under one hold of the table lock.
  static constexpr size_t kPopBatch = 16;
  // A datagram this many places or fewer behind the last one is late or a duplicate and is
  // dropped; one further behind means the camera started its numbering anew (a loss).
  static constexpr int kLateWindow = 100;
  // The largest H.264 picture shown.
  static constexpr int kMaxH264Width = 1920;
  static constexpr int kMaxH264Height = 1088;
  // Key frame requests (RTCP PLI) are sent at most this often.
  static constexpr uint32_t kKeyFrameRequestIntervalMs = 1000;

  VideoChannel(MediaDirectory& dir, int index, PictureHandoff& handoff,
               OverlayPainter* painter = qtOverlayPainter());
  ~VideoChannel();
  VideoChannel(const VideoChannel&) = delete;
  VideoChannel& operator=(const VideoChannel&) = delete;

  // Makes the buffers and looks up the MPEG-4 decoder by its libavcodec name; state 1. Returns 0,
  // or -1 when libavcodec has no decoder of that name (MPEG-4 is then not shown; H.263 still is).
  int initialise(const std::string& mpeg4Decoder = VideoDecoder::kMpeg4);
  // Sets the run flag and, unless told otherwise, starts the decode thread.
  void start(bool withThread = true);
  // Clears the run flag, waits for the thread, releases surfaces, decoders and buffers.
  void stop();

  // One pass of the decode thread without its wait: pops up to kPopBatch video datagrams of the
  // call and handles them, then drives the view's audio once. True when there may be more to
  // do at once (datagrams were handled, or the audio queue still holds enough to play).
  bool decodePass();
  // Handles one RTP datagram (only while the run flag is set).
  void handleDatagram(const uint8_t* d, size_t n);
  // Decode thread: the payload type that carries H.264 (-1: none) and the parameter sets
  // (Annex B) given to the decoder before an IDR picture that comes without its own.
  // decodePass takes both from the call's session.
  void setH264(int payloadType, const std::vector<uint8_t>& parameterSets);
  // Any thread: key frame requests sent since the channel was made.
  uint32_t keyFrameRequests() const { return keyFrameRequests_; }

  void setAudioPass(std::function<void()> pass) { audioPass_ = std::move(pass); }
  void setRecorder(RecordingSink* recorder) { recorder_ = recorder; }
  ViewRenderer& renderer() { return renderer_; }

  int state() const { return state_; }
  PictureSize size() const { return {width_, height_}; }
  bool waitingForKeyFrame() const { return waiting_; }
  uint32_t picturesCompleted() const { return completed_; }
  uint32_t picturesShown() const { return shown_; }
  // How long the decoder itself took for the last picture it decoded (the colour conversion
  // into the view's picture not included).
  std::chrono::nanoseconds lastDecodeTime() const { return std::chrono::nanoseconds(lastDecodeNs_.load()); }
  RateWindow& rateWindow() { return rate_; }
  // Any thread: video payload bytes taken since the channel was made, and the RTP payload type
  // of the latest video datagram (-1 before the first).
  uint64_t receivedBytes() const { return receivedBytes_; }
  int payloadType() const { return payloadType_; }

 private:
  bool lossCheck(const uint8_t* payload, size_t plen, uint8_t pt, uint16_t seq);
  void assembleMpeg4(const uint8_t* payload, size_t plen, bool marker, uint32_t ts);
  void assembleH263(const uint8_t* payload, size_t plen, bool marker, uint32_t ts);
  void decodeMpeg4(uint32_t ts);
  void decodeH263(int src, bool key, uint32_t ts);
  void receiveH264(uint16_t seq, const uint8_t* payload, size_t plen, bool marker, uint32_t ts, uint32_t ssrc);
  void decodeH264(bool key, uint32_t ts);
  // Sends an RTCP picture loss indication to the camera (rate-limited).
  void requestKeyFrame();
  // Decodes the assembled picture and, when one of the view's size came out, converts it into
  // the off-screen picture and shows it.
  void decodeAndShow();
  void clearAssembly();
  void forgetSize();
  void run();

  MediaDirectory& dir_;
  int index_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> running_{false};
  std::thread thread_;
  RateWindow rate_;
  std::atomic<uint32_t> completed_{0};
  std::atomic<uint32_t> shown_{0};
  std::atomic<uint64_t> receivedBytes_{0};
  std::atomic<int> payloadType_{-1};
  std::atomic<int64_t> lastDecodeNs_{0};
  std::vector<uint8_t> batch_;  // kPopBatch datagrams popped at once

  std::vector<uint8_t> assembly_;
  size_t fill_ = 0;
  bool discardToMarker_ = false;  // the rest of an oversized picture is dropped
  std::atomic<int> width_{0}, height_{0};

  int prevEbit_ = 0;
  bool h263Key_ = false;
  bool firstPictureDone_ = false;

  uint16_t lastSeq_ = 0;
  std::atomic<bool> waiting_{false};
  int lastPt_ = -1;

  int h264Pt_ = -1;
  std::vector<uint8_t> h264Sets_;
  bool keyFrameFeedback_ = false;
  H264Depacketizer h264_;
  std::vector<uint8_t> h264Unit_;
  bool h264DecoderOpen_ = false;
  uint32_t h264Losses_ = 0;
  uint32_t remoteSsrc_ = 0;
  uint32_t lastKeyFrameRequest_ = 0;
  bool keyFrameRequested_ = false;
  std::atomic<uint32_t> keyFrameRequests_{0};

  std::string mpeg4Decoder_;
  bool mpeg4Available_ = false;
  VideoDecoder decoder_;
  PictureHandoff& handoff_;
  ViewRenderer renderer_;
  RecordingSink* recorder_ = nullptr;
  std::function<void()> audioPass_;
};

}  // namespace orv::media
