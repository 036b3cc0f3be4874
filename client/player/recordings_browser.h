#pragma once
// What the recordings browser lists: the camera folders below the recordings folder and, in
// each, the files of the kind folders "Recording", "Snapshot", "MotionDetect" and "Scheduler",
// filtered by date. A recording's motion-events side file is not listed. Times are the files' birth times where the file system keeps them, else
// their modification times, shown and filtered in local time.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace orv::player {

enum class KindFilter { All = 0, Recording = 1, Snapshot = 2, MotionDetect = 3, Scheduler = 4 };

struct Day {
    int year, month, day;
};

struct FoundFile {
    std::string name;      // file name
    std::string path;      // full path
    std::time_t time = 0;  // birth time, else modification time
    std::string timeText;  // "%02d/%d/%d %d:%d:%d" in local time, the year less 2000
};

// Sub-folders of base ("." and ".." and files skipped), sorted by name.
std::vector<std::string> cameraFolders(const std::string& base);
// Whether a file name is a recording's motion-events side file (never listed).
bool isMotionEventsFile(const std::string& name);
// camera: one folder name, or empty for all of them. Files from from's 00:00:00 to to's
// 23:59:59, local time, both included; in folder order, then kind order, then by name.
std::vector<FoundFile> searchFiles(const std::string& base, const std::string& camera, KindFilter kind, Day from,
                                   Day to);
// The birth time of a file where the file system has one, else its modification time; 0 when
// the file cannot be read.
std::time_t fileTime(const std::string& path);
std::string timeText(std::time_t t);

}  // namespace orv::player
