#include "client/shell/texts.h"

#include "client/shell/lang/language_table.h"

namespace orv::client {

QString txt(int entry) { return QString::fromStdString(orv::lang::languageTable().utf8(entry)); }

namespace {

QString kindText(const camera::SessionStatus& s, camera::StatusKind kind)
{
    using camera::StatusKind;
    switch (kind) {
    case StatusKind::Idle: return txt(tx::StatusNotConnected);
    case StatusKind::Calling: return txt(tx::StatusCalling);
    case StatusKind::Ringing: return txt(tx::StatusRinging);
    case StatusKind::Connected: return txt(tx::StatusConnected);
    case StatusKind::Refused: return txt(tx::StatusRefused).arg(s.code);
    case StatusKind::NoAnswer: return txt(tx::StatusNoAnswer);
    case StatusKind::Unreachable: return txt(tx::StatusUnreachable);
    case StatusKind::LoginFailed: return txt(tx::StatusLoginFailed);
    case StatusKind::RegistrationFailed: return txt(tx::StatusRegistrationFailed);
    case StatusKind::Silent: return txt(tx::StatusSilent);
    case StatusKind::NoDecoder: return txt(tx::StatusNoDecoder).arg(QString::fromStdString(s.detail));
    case StatusKind::EndedByCamera: return txt(tx::StatusEndedByCamera);
    case StatusKind::Reconnecting: break;
    }
    return QString();
}

}  // namespace

QString sessionStatusText(const camera::SessionStatus& status)
{
    if (status.kind != camera::StatusKind::Reconnecting) return kindText(status, status.kind);
    const QString why = kindText(status, status.reason);
    return txt(tx::StatusReconnecting).arg(why, QString::number(status.seconds));
}

}  // namespace orv::client
