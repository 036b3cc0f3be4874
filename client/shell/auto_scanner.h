#pragma once
// The side panel's automatic scan as the panel sees it; the LAN scan module implements it.
#include <functional>
#include <string>

namespace orv::client {

class AutoScanner {
public:
    // Runs on the GUI thread for each camera found (at most the camera table's slot count per
    // scan; a camera that answers again is not counted again).
    using FoundFn = std::function<void(const std::string& phone, const std::string& ip)>;
    virtual ~AutoScanner() = default;
    virtual bool running() const = 0;
    // Starts the listening worker unless one runs.
    virtual void start(FoundFn onFound) = 0;
    virtual void sendRequest() = 0;
    // Clears the running flag and waits for the worker.
    virtual void stop() = 0;
    // Writes the book's automatic group as the scan has found it so far (its marker and every
    // camera, in one write of the file, off the GUI thread), then runs `then` on the GUI thread.
    // Cameras found after it are written once more when the scan ends.
    virtual void commit(std::function<void()> then) = 0;
};

}  // namespace orv::client
