#pragma once
// Where recordings and snapshots go, below the [Recording] Path value:
//   <Path>OrvaneRec/                        the recordings folder
//   <Path>OrvaneRec/<phone>_<ip>/           one folder per camera
//   <Path>OrvaneRec/<phone>_<ip>/Recording/ its recordings ("file" ...)
//   <Path>OrvaneRec/<phone>_<ip>/Snapshot/  its snapshots ("snap" ...)
// The folders the client makes are its user's own (kRecordingFolderMode). The one place this
// layout is spelled; the player reads the same folders through recordingsFolder().
#include <string>

namespace orv::client {

// Folders the client makes below the recordings folder are its user's own, as the files the
// recorder writes in them (recording::kRecordingFileMode, 0600).
inline constexpr unsigned kRecordingFolderMode = 0700;

// The recordings folder of a [Recording] Path value: "%sOrvaneRec/".
std::string recordingsFolder(const std::string& path);
// A camera's phone number or address as a file-name part: no '/', '\', no leading '.', no
// control characters.
std::string safePathPart(const std::string& s);
// The camera's folder: "<Path>OrvaneRec/<phone>_<ip>/".
std::string cameraFolder(const std::string& path, const std::string& phone, const std::string& ip);
enum class CameraFolderKind { Recording, Snapshot };
// The camera's recording or snapshot folder, made (with the folders above it) when missing.
std::string makeCameraFolder(const std::string& path, const std::string& phone, const std::string& ip,
                             CameraFolderKind kind);
// Makes the recordings folder of a Path value when missing.
void makeRecordingsFolder(const std::string& path);

}  // namespace orv::client
