#pragma once
// Window texts by language-table entry number, as QString (the table holds each language's
// code-page bytes; this converts them for display).
#include <QString>

#include "client/shell/text_ids.h"
#include "client/camera/session/session_status.h"

namespace orv::client {

QString txt(int entry);

// The session's status in the current language: "Refused by the camera (SIP 486)",
// "No answer - reconnecting in 4 s", ... Idle reads "Not connected".
QString sessionStatusText(const camera::SessionStatus& status);
}  // namespace orv::client
