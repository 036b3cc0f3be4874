/*
 * Builds the folder paths by plain concatenation, so the Path value must bring its own trailing
 * slash, and creates the folders from the top down.
 */
#include "client/camera/core/recordings_layout.h"

#include <sys/stat.h>

namespace orv::client {

std::string recordingsFolder(const std::string& path) { return path + "OrvaneRec/"; }

std::string safePathPart(const std::string& s)
{
    std::string out;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and be replaced too. "../a" becomes ".._a" here and "_._a" below.
        out.push_back(u < 0x20 || c == '/' || c == '\\' ? '_' : c);
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

std::string cameraFolder(const std::string& path, const std::string& phone, const std::string& ip)
{
    return recordingsFolder(path) + safePathPart(phone) + "_" + safePathPart(ip) + "/";
}

void makeRecordingsFolder(const std::string& path) { ::mkdir(recordingsFolder(path).c_str(), kRecordingFolderMode); }

std::string makeCameraFolder(const std::string& path, const std::string& phone, const std::string& ip,
                             CameraFolderKind kind)
{
    // mkdir makes one level at a time, so parents come first; an existing folder just makes it
    // fail harmlessly.
    makeRecordingsFolder(path);
    const std::string camera = cameraFolder(path, phone, ip);
    ::mkdir(camera.c_str(), kRecordingFolderMode);
    const std::string folder = camera + (kind == CameraFolderKind::Recording ? "Recording/" : "Snapshot/");
    ::mkdir(folder.c_str(), kRecordingFolderMode);
    return folder;
}

}  // namespace orv::client
