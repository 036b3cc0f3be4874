/*
 * Cuts a time range out of an AVI recording and stores it as MP4 or 3GP, copying the coded
 * pictures unchanged and re-encoding G.711 sound as AAC. exportClip turns the times into picture
 * numbers, moves the start to a key picture, collects the stream headers, sets up the muxer, and
 * then alternates between one picture and the sound that belongs to it. The sound lambdas share
 * counters and a buffer of samples still waiting to be encoded. Output goes to a temporary file
 * that replaces the target only after the trailer is written and the file closed.
 */
#include "recording/clip_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "media/g711.h"
#include "media/mpeg4_headers.h"
#include "recording/avi_format.h"
#include "recording/avi_reader.h"

namespace orv::recording {

namespace {

constexpr uint32_t kHandlerH264 = fourcc("H264");
constexpr uint32_t kHandlerX264 = fourcc("X264");
constexpr uint32_t kHandlerAvc1 = fourcc("AVC1");
constexpr uint32_t kHandlerDivx = fourcc("DIVX");
constexpr uint32_t kHandlerDx50 = fourcc("DX50");
constexpr uint32_t kHandlerFmp4 = fourcc("FMP4");
constexpr uint32_t kHandlerMp4v = fourcc("MP4V");

constexpr int kSoundRate = 8000;          // the recordings' G.711 sound
constexpr int64_t kAacBitRate = 32000;    // plenty for 8 kHz speech
constexpr size_t kKeyScanBytes = 1024;    // enough for the headers before an H.264 slice
constexpr int kPerMille = 1000;
constexpr uint8_t kMpeg4VopCode = 0xB6;
constexpr int kH264NalIdr = 5;
constexpr int kH264NalSlice = 1;

// AV_CODEC_ID_NONE stands for a handler that cannot be exported; exportableVideo and exportClip
// both test for it.
AVCodecID codecOf(uint32_t handler) {
  switch (handler) {
    case avi::kHandlerH263: return AV_CODEC_ID_H263;
    case avi::kHandlerXvid:
    case kHandlerDivx:
    case kHandlerDx50:
    case kHandlerFmp4:
    case kHandlerMp4v: return AV_CODEC_ID_MPEG4;
    case kHandlerH264:
    case kHandlerX264:
    case kHandlerAvc1: return AV_CODEC_ID_H264;
    default: return AV_CODEC_ID_NONE;
  }
}

// Annex B NAL units: calls fn(type, offset of the start code) for each; stops when fn says so.
template <typename Fn>
void eachNal(const uint8_t* p, size_t n, Fn fn) {
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      // A start code with a leading extra zero is reported from that zero. For the bytes 0 0 0 1
      // 0x65 the match is at i = 1, the reported offset is 0 and the type is 0x65 & 0x1F = 5.
      const size_t start = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
      if (!fn(p[i + 3] & 0x1F, start)) return;
      // Together with the loop's own increment this moves on to the NAL header byte.
      i += 2;
    }
  }
}

bool isKeyPicture(AVCodecID codec, const uint8_t* p, size_t n) {
  switch (codec) {
    // Bit 1 of the fifth byte is the H.263 picture coding type, where 0 means an intra picture.
    case AV_CODEC_ID_H263: return n > 4 && p[0] == 0 && p[1] == 0 && ((p[4] >> 1) & 1) == 0;
    case AV_CODEC_ID_MPEG4: return media::mpeg4IsKeyFrame(p, n);
    case AV_CODEC_ID_H264: {
      bool idr = false;
      eachNal(p, n, [&](int type, size_t) {
        // Parameter sets and other units are passed over until an IDR slice turns up, so the
        // result is false when the bytes given end before one.
        idr = type == kH264NalIdr;
        return !idr;
      });
      return idr;
    }
    default: return false;
  }
}

// The stream headers at the front of a key picture: MPEG-4 VOS/VO/VOL before the first VOP,
// H.264 parameter sets (and whatever else) before the first slice. H.263 has none.
std::vector<uint8_t> streamHeaders(AVCodecID codec, const std::vector<uint8_t>& pic) {
  size_t end = 0;
  if (codec == AV_CODEC_ID_MPEG4) {
    for (size_t i = 0; i + 3 < pic.size(); ++i)
      if (pic[i] == 0 && pic[i + 1] == 0 && pic[i + 2] == 1 && pic[i + 3] == kMpeg4VopCode) {
        end = i;
        break;
      }
  } else if (codec == AV_CODEC_ID_H264) {
    eachNal(pic.data(), pic.size(), [&](int type, size_t at) {
      if (type >= kH264NalSlice && type <= kH264NalIdr) {
        end = at;
        return false;
      }
      return true;
    });
  }
  // When no VOP or slice was found, or it sits at offset 0, end is 0 and the result is empty.
  // exportClip takes that as a reason to look at an earlier picture.
  return std::vector<uint8_t>(pic.begin(), pic.begin() + long(end));
}

std::string avError(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

// Everything libav* the export holds, released in one place.
struct Output {
  AVFormatContext* format = nullptr;
  AVCodecContext* aac = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::string tempPath;
  bool keepTemp = false;

  // Runs on each way out of exportClip once the Output exists. The I/O context is closed before
  // the format context that points to it is freed, and the temporary file is unlinked unless
  // keepTemp was set after the rename.
  ~Output() {
    if (format && format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
    avcodec_free_context(&aac);
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (!tempPath.empty() && !keepTemp) ::unlink(tempPath.c_str());
  }
};

}  // namespace

// Handlers that codecOf does not know also give Mp4, so this is no test of whether a video can be
// exported; exportableVideo is.
ExportContainer containerFor(uint32_t videoHandler) {
  return codecOf(videoHandler) == AV_CODEC_ID_H263 ? ExportContainer::ThreeGp : ExportContainer::Mp4;
}

bool exportableVideo(uint32_t videoHandler) { return codecOf(videoHandler) != AV_CODEC_ID_NONE; }

const char* containerExtension(ExportContainer c) { return c == ExportContainer::ThreeGp ? ".3gp" : ".mp4"; }

ExportResult exportClip(const ExportRequest& rq, const std::atomic<bool>& cancel, const ExportProgress& progress) {
  ExportResult r;
  // Returns a copy of r, so what was filled in before the failure, such as unindexed or the
  // pictures written so far, still reaches the caller.
  auto fail = [&r](ExportResult::Error e, std::string why) {
    r.error = e;
    r.message = std::move(why);
    return r;
  };

  AviReader reader;
  const AviReader::Error openError = reader.open(rq.source);
  if (openError == AviReader::Error::Open) return fail(ExportResult::Error::Source, "the recording cannot be opened");
  if (openError != AviReader::Error::None)
    return fail(ExportResult::Error::Source, "the recording is not a readable AVI file");
  r.unindexed = !reader.indexed();
  const AVCodecID codec = codecOf(reader.videoHandler());
  if (codec == AV_CODEC_ID_NONE) return fail(ExportResult::Error::Codec, "its video is not MPEG-4, H.263 or H.264");
  if (codec == AV_CODEC_ID_H263 && rq.container == ExportContainer::Mp4)
    return fail(ExportResult::Error::Container, "H.263 video cannot be stored in MP4; export it as 3GP");

  // Times from the recording: picture i is at i pictures' intervals from the start.
  const AVRational rate = av_d2q(reader.frameRate() > 0 ? reader.frameRate() : 30.0, 1 << 16);
  // The length of one picture in seconds, the inverse of the rate: 25 pictures per second give
  // 1/25. Timestamps counted in this unit are plain picture numbers.
  const AVRational pictureTime{rate.den, rate.num};
  const auto& video = reader.video();
  const int64_t count = int64_t(video.size());
  // Rounding up makes the end exclusive: at 25 pictures per second 1000 ms gives 25, so pictures 0
  // to 24 are taken, while 1001 ms gives 26.
  auto indexAt = [&](int64_t ms) {  // the first picture at or after ms
    return std::clamp<int64_t>(av_rescale_rnd(ms, rate.num, int64_t(rate.den) * 1000, AV_ROUND_UP), 0, count);
  };
  // Chunks up to the filler limit only hold a place in time. They are not copied; the picture
  // before them lasts longer instead.
  auto isPicture = [&](int64_t i) { return video[size_t(i)].size > avi::kFillerLimit; };

  const int64_t end = rq.endMs < 0 ? count : indexAt(rq.endMs);
  // The picture showing at the start.
  const int64_t wanted = av_rescale_rnd(std::max<int64_t>(0, rq.startMs), rate.num, int64_t(rate.den) * 1000, AV_ROUND_DOWN);
  // The start is rounded down, unlike the end: 1030 ms at 25 pictures per second is 25.75, so
  // picture 25 is wanted. A recording without pictures also ends here, as count is 0.
  if (wanted >= count || wanted >= end) return fail(ExportResult::Error::Empty, "there is no picture to export in this part");
  // The key frame at or before the start; else the first one after it.
  std::vector<uint8_t> head(kKeyScanBytes);
  // A picture that cannot be read counts as no key picture, so the search moves on to the next
  // candidate.
  auto keyAt = [&](int64_t i) {
    if (!isPicture(i)) return false;
    size_t got = 0;
    return reader.readHead(video[size_t(i)], head.data(), head.size(), &got) && isKeyPicture(codec, head.data(), got);
  };
  int64_t first = -1;
  // Decoding can only begin at a key picture, so the clip may start earlier than asked. firstMs in
  // the result tells the caller where it really starts.
  for (int64_t i = std::min(wanted, count - 1); i >= 0 && first < 0; --i)
    if (keyAt(i)) first = i;
  for (int64_t i = wanted; i < end && first < 0; ++i)
    if (keyAt(i)) first = i;
  if (first < 0 || first >= end) return fail(ExportResult::Error::Empty, "there is no picture to export in this part");

  // The stream headers for the container: from the key frame, else from the nearest picture
  // before it that has them (a camera may send its VOL only at the start).
  std::vector<uint8_t> headers;
  // Walks backwards and stops at the first picture that yields headers. If none does, headers
  // stays empty and the stream gets no extradata.
  for (int64_t i = first; i >= 0 && headers.empty() && codec != AV_CODEC_ID_H263; --i) {
    if (!isPicture(i)) continue;
    size_t got = 0;
    if (!reader.readHead(video[size_t(i)], head.data(), head.size(), &got))
      return fail(ExportResult::Error::Source, "the recording cannot be read");
    headers = streamHeaders(codec, std::vector<uint8_t>(head.begin(), head.begin() + long(got)));
  }

  // Declared before the first libav allocation so that the returns below need no cleanup of their
  // own.
  Output out;
  const char* formatName = rq.container == ExportContainer::ThreeGp ? "3gp" : "mp4";
  int e = avformat_alloc_output_context2(&out.format, nullptr, formatName, rq.target.c_str());
  if (e < 0 || !out.format) return fail(ExportResult::Error::Write, "the container cannot be made: " + avError(e));

  AVStream* vs = avformat_new_stream(out.format, nullptr);
  if (!vs) return fail(ExportResult::Error::Write, "out of memory");
  vs->time_base = pictureTime;
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = codec;
  vs->codecpar->width = reader.width();
  vs->codecpar->height = reader.height();
  if (!headers.empty()) {
    // libav expects extradata to come from its own allocator, with zeroed padding behind the data.
    // The stream's parameters own it and free it with the format context.
    vs->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!vs->codecpar->extradata) return fail(ExportResult::Error::Write, "out of memory");
    std::memcpy(vs->codecpar->extradata, headers.data(), headers.size());
    vs->codecpar->extradata_size = int(headers.size());
  }

  // Sound: G.711 as AAC; another format stays out of the clip.
  const int soundFormat = reader.audioFormat();
  // Mono G.711 has one byte per sample, so byte offsets in the sound stream serve as sample
  // numbers below, with 8000 to the second. Sound that fails a test here is left out and the
  // export goes on silently.
  const bool sound = reader.hasAudio() && (soundFormat == avi::kFormatALaw || soundFormat == avi::kFormatMuLaw) &&
                     reader.audioRate() == kSoundRate && reader.audioChannels() == 1 && reader.audioBytes() > 0;
  AVStream* as = nullptr;
  if (sound) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return fail(ExportResult::Error::Codec, "no AAC encoder in this libavcodec");
    out.aac = avcodec_alloc_context3(aac);
    if (!out.aac) return fail(ExportResult::Error::Write, "out of memory");
    out.aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
    out.aac->sample_rate = kSoundRate;
    out.aac->bit_rate = kAacBitRate;
    out.aac->time_base = AVRational{1, kSoundRate};
    av_channel_layout_default(&out.aac->ch_layout, 1);
    // Has to be set before avcodec_open2. The encoder then puts its configuration into extradata,
    // and avcodec_parameters_from_context copies it to the stream for the file header.
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER) out.aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fast coder: a fraction of the default's time for 8 kHz speech.
    av_opt_set(out.aac->priv_data, "aac_coder", "fast", 0);
    if ((e = avcodec_open2(out.aac, aac, nullptr)) < 0)
      return fail(ExportResult::Error::Codec, "the AAC encoder cannot start: " + avError(e));
    as = avformat_new_stream(out.format, nullptr);
    if (!as) return fail(ExportResult::Error::Write, "out of memory");
    as->time_base = out.aac->time_base;
    avcodec_parameters_from_context(as->codecpar, out.aac);
    out.frame = av_frame_alloc();
    if (!out.frame) return fail(ExportResult::Error::Write, "out of memory");
  }
  // One packet serves both pictures and sound. av_interleaved_write_frame takes over its contents
  // and leaves it blank for the next use.
  out.packet = av_packet_alloc();
  if (!out.packet) return fail(ExportResult::Error::Write, "out of memory");

  // A private temporary file beside the target, renamed at the end.
  std::string temp = rq.target + ".XXXXXX";
  // mkstemp fills the X's in temp with a unique name. Being in the target's folder, the file is on
  // the same file system, which rename needs.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(ExportResult::Error::Write, std::string("cannot write there: ") + std::strerror(errno));
  ::close(fd);
  // Set only once the file exists, so that the destructor removes nothing else.
  out.tempPath = temp;
  if ((e = avio_open(&out.format->pb, temp.c_str(), AVIO_FLAG_WRITE)) < 0)
    return fail(ExportResult::Error::Write, "cannot write there: " + avError(e));
  // Both streams must be fully described by now. This call may also replace their time bases,
  // which is why packets are rescaled before they are written.
  if ((e = avformat_write_header(out.format, nullptr)) < 0)
    return fail(ExportResult::Error::Write, "the file header cannot be written: " + avError(e));

  // Sound from the first picture's time on, as far as the clip's pictures go.
  const uint64_t soundFrom = uint64_t(av_rescale(first, int64_t(rate.den) * kSoundRate, rate.num));
  // soundChunk and chunkStart advance together. soundFrom counts in the same bytes: a clip
  // starting at picture 50 at 25 pictures per second has 50 * 8000 / 25 = 16000.
  size_t soundChunk = 0;
  uint64_t chunkStart = 0;  // the sound byte at which soundChunk starts
  const auto& audio = reader.audio();
  std::vector<uint8_t> coded;
  std::vector<int16_t> pcm;
  std::vector<float> pending;  // decoded samples not yet in an AAC frame
  // While pictures are being written, soundTaken plus pending.size() is the amount of the clip's
  // sound decoded so far.
  uint64_t soundTaken = 0;     // samples handed to the encoder
  std::string writeError;

  auto writePacket = [&](AVPacket* p) {
    const int w = av_interleaved_write_frame(out.format, p);
    if (w < 0 && writeError.empty()) writeError = avError(w);
    return w >= 0;
  };
  auto drainAac = [&]() {
    for (;;) {
      const int got = avcodec_receive_packet(out.aac, out.packet);
      // EAGAIN means the encoder wants more samples, and EOF that it has been flushed; neither is
      // a failure.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        writeError = "the AAC encoder failed: " + avError(got);
        return false;
      }
      out.packet->stream_index = as->index;
      av_packet_rescale_ts(out.packet, out.aac->time_base, as->time_base);
      if (!writePacket(out.packet)) return false;
    }
  };
  // Needs at least n samples in pending. Only the last call may pass fewer than a full AAC frame.
  auto encodeSamples = [&](size_t n) {
    out.frame->nb_samples = int(n);
    out.frame->format = out.aac->sample_fmt;
    out.frame->sample_rate = kSoundRate;
    // av_frame_get_buffer sizes the planes from the sample count, format and channel layout, so
    // those are set first.
    if (av_channel_layout_copy(&out.frame->ch_layout, &out.aac->ch_layout) < 0 || av_frame_get_buffer(out.frame, 0) < 0) {
      writeError = "out of memory";
      return false;
    }
    std::memcpy(out.frame->data[0], pending.data(), n * sizeof(float));
    out.frame->pts = int64_t(soundTaken);
    soundTaken += n;
    pending.erase(pending.begin(), pending.begin() + long(n));
    const int s = avcodec_send_frame(out.aac, out.frame);
    // The encoder holds its own reference to the samples. The frame must be blank again before the
    // next av_frame_get_buffer.
    av_frame_unref(out.frame);
    if (s < 0) {
      writeError = "the AAC encoder failed: " + avError(s);
      return false;
    }
    return drainAac();
  };
  // Takes the sound up to sample `until` (counted from the clip's start) into the encoder.
  auto soundUpTo = [&](uint64_t until) {
    const size_t frameSize = size_t(out.aac->frame_size > 0 ? out.aac->frame_size : 1024);
    // Sound is read by the chunk, so more than asked for may be decoded; the surplus counts
    // towards the next call.
    while (soundChunk < audio.size() && soundTaken + pending.size() < until) {
      const AviReader::Chunk& c = audio[soundChunk];
      const uint64_t chunkEnd = chunkStart + c.size;
      // Chunks that end before the clip starts are passed over without being read, but their size
      // still moves chunkStart.
      if (chunkEnd <= soundFrom || c.size == 0) {
        chunkStart = chunkEnd;
        ++soundChunk;
        continue;
      }
      if (!reader.read(c, coded)) {
        writeError = "the recording cannot be read";
        return false;
      }
      // Non-zero only for the chunk in which the clip starts: with chunkStart 15500, size 1000 and
      // soundFrom 16000, 500 bytes are skipped and 500 decoded.
      const uint64_t from = std::max(chunkStart, soundFrom) - chunkStart;
      const size_t n = size_t(c.size - from);
      pcm.resize(n);
      if (soundFormat == avi::kFormatALaw) media::alawDecode(coded.data() + from, n, pcm.data());
      else media::ulawDecode(coded.data() + from, n, pcm.data());
      for (int16_t s : pcm) pending.push_back(float(s) / 32768.0f);
      chunkStart = chunkEnd;
      ++soundChunk;
      while (pending.size() >= frameSize)
        if (!encodeSamples(frameSize)) return false;
    }
    return true;
  };

  const int64_t span = end - first;
  int lastPerMille = -1;
  int64_t lastPicture = first;
  for (int64_t i = first; i < end; ++i) {
    if (cancel.load(std::memory_order_relaxed)) return fail(ExportResult::Error::Cancelled, "cancelled");
    if (!isPicture(i)) continue;
    int64_t next = i + 1;  // the picture's duration reaches to the next real picture
    while (next < end && !isPicture(next)) ++next;
    const AviReader::Chunk& c = video[size_t(i)];
    if (av_new_packet(out.packet, int(c.size)) < 0) return fail(ExportResult::Error::Write, "out of memory");
    size_t got = 0;
    // Reads the complete picture straight into the packet; a short read is an error, since half a
    // picture must not be muxed.
    if (!reader.readHead(c, out.packet->data, c.size, &got) || got != c.size) {
      av_packet_unref(out.packet);
      return fail(ExportResult::Error::Source, "the recording cannot be read");
    }
    out.packet->stream_index = vs->index;
    // Numbering by position, fillers included, keeps the clip in step with the recording. Pictures
    // are stored in decoding order and get equal pts and dts.
    out.packet->pts = out.packet->dts = i - first;
    // With picture 10 followed by fillers 11 and 12 and a picture at 13, the duration is 3.
    out.packet->duration = next - i;
    if (isKeyPicture(codec, out.packet->data, std::min<size_t>(c.size, kKeyScanBytes)))
      out.packet->flags |= AV_PKT_FLAG_KEY;
    // If the muxer chose 1/12800 for a 1/25 stream, a pts of 3 becomes 1536.
    av_packet_rescale_ts(out.packet, pictureTime, vs->time_base);
    if (!writePacket(out.packet)) return fail(ExportResult::Error::Write, "writing failed: " + writeError);
    ++r.pictures;
    lastPicture = i;
    // Feeding sound up to the next picture's time keeps the two streams close together in the file
    // and pending small. One picture at 25 per second asks for 320 samples.
    if (sound && !soundUpTo(uint64_t(av_rescale(next - first, int64_t(rate.den) * kSoundRate, rate.num))))
      return fail(ExportResult::Error::Write, "writing failed: " + writeError);
    const int perMille = int((i + 1 - first) * kPerMille / span);
    if (progress && perMille != lastPerMille) {
      lastPerMille = perMille;
      progress(perMille);
    }
  }
  if (cancel.load()) return fail(ExportResult::Error::Cancelled, "cancelled");
  if (sound) {
    // The sound ends with the last picture (a chunk read past it is cut).
    const uint64_t soundEnd = uint64_t(av_rescale(lastPicture + 1 - first, int64_t(rate.den) * kSoundRate, rate.num));
    // With soundEnd 8000, 7168 samples already encoded and 1500 pending, 832 are kept. If the
    // encoder already has enough, pending is emptied.
    pending.resize(size_t(std::min<uint64_t>(pending.size(), soundEnd > soundTaken ? soundEnd - soundTaken : 0)));
    if (!pending.empty() && !encodeSamples(pending.size()))
      return fail(ExportResult::Error::Write, "writing failed: " + writeError);
    // A null frame tells the encoder that no more sound follows, so drainAac then receives the
    // packets it still held back.
    avcodec_send_frame(out.aac, nullptr);
    if (!drainAac()) return fail(ExportResult::Error::Write, "writing failed: " + writeError);
  }
  if ((e = av_write_trailer(out.format)) < 0 || !writeError.empty())
    return fail(ExportResult::Error::Write, "writing failed: " + (writeError.empty() ? avError(e) : writeError));
  // Closing flushes buffered data, so a late write error shows up here, while the target is still
  // untouched. The pointer is cleared, which keeps the destructor from closing it again.
  if ((e = avio_closep(&out.format->pb)) < 0) return fail(ExportResult::Error::Write, "writing failed: " + avError(e));
  if (::rename(temp.c_str(), rq.target.c_str()) != 0)
    return fail(ExportResult::Error::Write, std::string("cannot write there: ") + std::strerror(errno));
  out.keepTemp = true;
  r.soundSamples = soundTaken;
  r.firstMs = av_rescale(first, int64_t(rate.den) * 1000, rate.num);
  r.durationMs = av_rescale(lastPicture + 1 - first, int64_t(rate.den) * 1000, rate.num);
  // Fillers at the end of the range are skipped by the loop without a report, so the final 1000
  // may still be due.
  if (progress && lastPerMille != kPerMille) progress(kPerMille);
  return r;
}

}  // namespace orv::recording
