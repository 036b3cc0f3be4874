/*
 * Implements the six client service interfaces in one stateless object, and all() passes that
 * object for each of them. Queries answer as if no call or recording existed, and the start
 * requests report failure at once, so the window can run its normal paths without a backend.
 */
#pragma once
// Services that are not there: every request fails (kErrCreate) or does nothing, and a debug line
// says so. Tests use it where the window must run without an endpoint, sound or recorder (and
// to check that those debug lines carry no secret).
#include "client/camera/core/services.h"
#include "platform/debug.h"

namespace orv::client {

class UnavailableServices final : public EndpointService,
                                  public MediaService,
                                  public AudioService,
                                  public GroupService,
                                  public ResolverService,
                                  public RecorderService {
public:
    int callOf(int) const override { return 0; }
    // -1 rather than 0, because 0 is the index of the first camera.
    int indexOfCall(int) const override { return -1; }
    uint32_t sessionStatus(int) const override { return 0; }
    // The endpoint's start; the overload without parameters further down is the audio one. The
    // sink is never called, so failure is known only from the result.
    int start(const EndpointSettings&, EndpointStartSink&) override
    {
        orv::debugOut("endpoint: the SIP stack is not part of this build\n");
        return kErrCreate;
    }
    void stop() override {}
    int startSession(int index, CameraEntry&) override
    {
        // Prints the index alone; nothing from the camera entry, such as its password, may reach
        // the debug output.
        orv::debugOut("endpoint: no session for camera %d: the SIP stack is not part of this build\n", index);
        return kErrCreate;
    }
    void endSession(int, CameraEntry&) override {}
    // Commands, tones and talk fail without a debug line.
    int sendCommand(int, CameraEntry&, const std::string&) override { return kErrCreate; }
    int sendDtmf(int, CameraEntry&, const std::string&) override { return kErrCreate; }
    int toggleTalk(int, CameraEntry&) override { return kErrCreate; }
    void setLocalIp(const std::string&) override {}
    // Returns 0, unlike the requests that fail, and leaves the entry untouched.
    int prepare(int, CameraEntry&) override { return 0; }
    void close(int, CameraEntry&) override {}
    int start() override
    {
        orv::debugOut("audio: the audio subsystem is not part of this build\n");
        return kErrCreate;
    }
    void attachCamera(int, CameraEntry&) override {}
    void release(CameraTable&) override {}
    void configure(const std::string&, const std::string&) override {}
    // Agrees with the start methods below, which never begin a recording.
    bool isRecording(int) const override { return false; }
    int startUntil(int view, const std::string&, const std::string&, int64_t) override
    {
        orv::debugOut("recorder: view %d cannot record: the recorder is not part of this build\n", view);
        return kErrCreate;
    }
    int startRecording(int view, const std::string&, const std::string&) override
    {
        orv::debugOut("recorder: view %d cannot record: the recorder is not part of this build\n", view);
        return kErrCreate;
    }
    void stopRecording(int) override {}
    int snapshot(int view, const std::string&, const std::string&) override
    {
        orv::debugOut("recorder: view %d cannot take a snapshot: the recorder is not part of this build\n", view);
        return kErrCreate;
    }

    // The same pointer is converted to a different interface at each position. Nothing is copied,
    // so this object must outlive the users of the result.
    ClientServices all() { return ClientServices{this, this, this, this, this, this}; }
};

}  // namespace orv::client
