/*
 * Lists recordings by walking base/camera/kind folders and keeping the files whose time falls
 * within a span of local days. searchFiles() drives the rest: entries() reads each folder,
 * fileTime() dates each file, and timeText() writes the date for display. Nothing is cached, so
 * each search reads the disk again. Paths are joined by plain appending, so base must end with a
 * slash.
 */
#include "client/player/recordings_browser.h"

#include "recording/motion_events.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace orv::player {

namespace {

// Gives sorted names, because readdir() promises no order. A folder that cannot be opened gives an
// empty list, and an entry whose stat() fails is left out. stat() follows links, so a link to a
// folder counts as a folder.
std::vector<std::string> entries(const std::string& folder, bool folders)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::stat((folder + n).c_str(), &st) != 0) continue;
        if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::time_t localDay(Day d, int h, int m, int s)
{
    std::tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // -1 lets mktime() work out whether daylight saving time applies on that day.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

std::vector<std::string> cameraFolders(const std::string& base) { return entries(base, true); }

bool isMotionEventsFile(const std::string& name)
{
    const std::string suffix = recording::kMotionEventsSuffix;
    // The strict size test means a name that is nothing but the suffix does not count as a side
    // file.
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::time_t fileTime(const std::string& path)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // The mask tells whether the file system supplied a birth time; a birth time of 0 is
        // treated as missing too.
        if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0) return std::time_t(sx.stx_btime.tv_sec);
        return std::time_t(sx.stx_mtime.tv_sec);
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

std::string timeText(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[48];
    // 5 March 2024, 09:07:02 becomes "24/3/5 9:7:2": only the year is padded.
    std::snprintf(b, sizeof b, "%02d/%d/%d %d:%d:%d", (tm.tm_year + 1900 - 2000) % 100, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

std::vector<FoundFile> searchFiles(const std::string& base, const std::string& camera, KindFilter kind, Day from,
                                   Day to)
{
    static const char* const kKinds[] = {"Recording", "Snapshot", "MotionDetect", "Scheduler"};
    const std::time_t lo = localDay(from, 0, 0, 0), hi = localDay(to, 23, 59, 59);
    std::vector<std::string> cams = camera.empty() ? cameraFolders(base) : std::vector<std::string>{camera};
    std::vector<FoundFile> out;
    for (const std::string& cam : cams) {
        // A camera is one folder directly below base; these names would lead elsewhere.
        if (cam.find('/') != std::string::npos || cam == "." || cam == "..") continue;
        for (int k = 0; k < 4; ++k) {
            // kKinds follows the order of KindFilter, shifted by one for All: Snapshot is 2 and
            // matches k = 1. Both must change together.
            if (kind != KindFilter::All && int(kind) != k + 1) continue;
            const std::string folder = base + cam + "/" + kKinds[k] + "/";
            for (const std::string& n : entries(folder, false)) {
                if (isMotionEventsFile(n)) continue;  // a recording's side file, not a file to view
                FoundFile f;
                f.name = n;
                f.path = folder + n;
                f.time = fileTime(f.path);
                if (f.time < lo || f.time > hi) continue;
                f.timeText = timeText(f.time);
                out.push_back(std::move(f));
            }
        }
    }
    return out;
}

}  // namespace orv::player
