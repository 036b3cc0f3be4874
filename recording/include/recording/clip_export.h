// Clip export: a recording (or a range of it) written as an MP4 or 3GP file that any player
// opens, by remuxing with libavformat. The pictures are copied as they are (MPEG-4 Part 2, H.263,
// H.264: no transcoding); A-law and µ-law sound is decoded and encoded as AAC (libavcodec's
// native encoder, 8000 Hz mono), since neither MP4 nor 3GP takes G.711. Filler frames are left
// out and every picture keeps its time from the recording (its place in the file times the
// picture interval), so the gaps a camera left stay gaps.
//
// H.263 has no place in MP4 (ffmpeg's mp4 muxer refuses it): H.263 recordings are exported as
// 3GP (`s263`), which every ffmpeg-based player opens. containerFor() tells which.
//
// The range starts at the key frame at or before its start (the clip never opens on a picture
// that cannot be decoded) and ends before the first picture at or after its end; the sound
// follows the same times.
//
// The file is written under a temporary name beside the target and renamed at the end: a
// failure or a cancel leaves neither a partial file nor a changed target.
//
// Thread: exportClip runs on the caller's thread (a worker, never the GUI thread); cancel may be
// set from any thread, progress is called on the export's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orv::recording {

enum class ExportContainer { Mp4, ThreeGp };

struct ExportRequest {
  std::string source;  // the AVI recording (opened read-only)
  std::string target;  // the file to write (.mp4 or .3gp)
  int64_t startMs = 0;
  int64_t endMs = -1;  // -1: to the end of the recording
  ExportContainer container = ExportContainer::Mp4;
};

struct ExportResult {
  enum class Error {
    None,
    Source,     // the recording cannot be read
    Codec,      // its video is not one we can copy
    Container,  // the chosen container does not take the video (H.263 in MP4)
    Empty,      // no picture in the range
    Write,      // the target could not be written (disk full, no permission)
    Cancelled,
  };
  Error error = Error::None;
  std::string message;         // why, in English (the system's reason included)
  uint32_t pictures = 0;       // pictures written
  uint64_t soundSamples = 0;   // sound samples (8000 a second) taken into the clip
  int64_t firstMs = 0;         // the clip's start in the recording (the key frame's time)
  int64_t durationMs = 0;      // from the first picture to the end of the last one
  bool unindexed = false;      // the recording had no index (still being written, or cut
                               // short): exported up to its last whole chunk
};

// The container a recording's video needs: 3GP for H.263, MP4 otherwise. fourcc: the AVI's
// video handler as AviReader gives it.
ExportContainer containerFor(uint32_t videoHandler);
// Whether the exporter can copy this video (H.263, MPEG-4 Part 2, H.264 handlers).
bool exportableVideo(uint32_t videoHandler);
// ".mp4" or ".3gp".
const char* containerExtension(ExportContainer c);

// Progress in per mille of the range's pictures; called at most once per per-mille step.
using ExportProgress = std::function<void(int perMille)>;

ExportResult exportClip(const ExportRequest& request, const std::atomic<bool>& cancel,
                        const ExportProgress& progress = {});

}  // namespace orv::recording
