/*
 * Answers the client's service calls in a build without the SIP stack, audio or recorder: each
 * operation fails with kErrCreate and starts nothing. One object plays all the roles, and all()
 * hands it out as a ClientServices. The methods keep no state, so they may be called in any order.
 */
#include "client/shell/services.h"

#include "platform/debug.h"

namespace orv::client {

int UnavailableServices::start(const EndpointSettings&, QObject*)
{
    orv::debugOut("endpoint: the SIP stack is not part of this build\n");
    return kErrCreate;
}

int UnavailableServices::startSession(int index, CameraEntry&)
{
    orv::debugOut("endpoint: no session for camera %d: the SIP stack is not part of this build\n", index);
    return kErrCreate;
}

// Fails without a debug line, unlike the other operations, so the return value is the only sign.
int UnavailableServices::sendCommand(int, CameraEntry&, const std::string&) { return kErrCreate; }

int UnavailableServices::start()
{
    orv::debugOut("audio: the audio subsystem is not part of this build\n");
    return kErrCreate;
}

int UnavailableServices::startUntil(int view, const std::string&, const std::string&, int64_t)
{
    orv::debugOut("recorder: view %d cannot record: the recorder is not part of this build\n", view);
    return kErrCreate;
}

int UnavailableServices::startRecording(int view, const std::string&, const std::string&)
{
    orv::debugOut("recorder: view %d cannot record: the recorder is not part of this build\n", view);
    return kErrCreate;
}

int UnavailableServices::snapshot(int view, const std::string&, const std::string&)
{
    orv::debugOut("recorder: view %d cannot take a snapshot: the recorder is not part of this build\n", view);
    return kErrCreate;
}

ClientServices UnavailableServices::all()
{
    // Each member points to this same object, which must therefore outlive the struct and its
    // copies.
    return ClientServices{this, this, this, this, this, this};
}

}  // namespace orv::client
