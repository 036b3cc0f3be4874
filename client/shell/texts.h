#pragma once
// Window texts by language-table entry number, as QString (the table holds each language's
// code-page bytes; this converts them for display).
#include <QString>

#include "client/camera/session/session_status.h"

namespace orv::client {

QString txt(int entry);

// Entry numbers the shell uses by name.
namespace tx {
inline constexpr int File = 0, OpenFile = 1, Export = 20, Exit = 21, View = 22, Caption = 23,
                     Phone = 24, Ip = 25, Name = 26, Stats = 27, ViewLog = 28, Setting = 29,
                     GeneralSetting = 30, GeneralSettingTitle = 31, Language = 32, Recording = 33,
                     Path = 34, FreeSpace = 35, LoopFileSize = 37, RecordPriority = 38,
                     LocalInterface = 39, Manual = 40, Event = 41, SipMenu = 42, SipSetting = 43,
                     SipPhone = 44, SipProxyIp = 45, Username = 46, Password = 47,
                     SipProxyPort = 48, SipLocalPort = 49, StunIp = 50, StunPort = 51,
                     Account = 52, Window = 53, OneCamera = 54, FourCameras = 55,
                     EightCameras = 56, NineCameras = 57, SixteenCameras = 58, Fullscreen = 59,
                     Help = 60, HelpItem = 61, CheckUpdate = 62, About = 63, Login = 64,
                     Minimize = 65, Close = 66, Refresh = 67, AddCamera = 68, Ptz = 69,
                     Preset = 70, Cruise = 71, Apply = 94, Cancel = 95, HttpTunneling = 181,
                     ConnectionMode = 113, Snapshot = 7, MotionDetect = 8, Scheduler = 9,
                     ClientAction = 150, NumSnapshots = 151, Pictures = 152, Record = 153,
                     RecordDuration = 154, Minutes = 155, ManualStop = 156, PhoneNumber = 173,
                     Reconnect = 198, Talk = 199, Settings = 200, Rec = 201, On = 202, Off = 203,
                     SelectGroupFirst = 206, DeleteGroupQ = 207, EmptyGroupName = 208,
                     GroupExists = 209, InvalidSipProxyIp = 211, InvalidStunIp = 212,
                     NameLabel = 213, GroupName = 214, AddNewGroup = 215, Add = 216,
                     PeerToPeer = 217, UseSipServer = 218, ScanCamera = 219, Scan = 220,
                     Mode = 221, Phonebook = 222, NewGroup = 223, DeleteGroup = 224, Group = 225,
                     AutoScan = 226, English = 229, TraditionalChinese = 233,
                     SimplifiedChinese = 234, Japanese = 235, Save = 236, ModifyCamera = 237,
                     InvalidIp = 238, SystemInfo = 243, PasswordItem = 252, TalkTooltip = 253,
                     RestartQ = 254, SlotOverwritten = 258, Port = 287, SipOn = 289,
                     DateTime = 293, ReconnectingIn = 294, ReconnectAutomatically = 295;
// What the user is told about a camera's session (sessionStatusText).
inline constexpr int StatusCalling = 320, StatusRinging = 321, StatusConnected = 322,
                     StatusRefused = 323, StatusNoAnswer = 324, StatusUnreachable = 325,
                     StatusLoginFailed = 326, StatusRegistrationFailed = 327, StatusSilent = 328,
                     StatusNoDecoder = 329, StatusEndedByCamera = 330, StatusReconnecting = 331,
                     StatusNotConnected = 332;
}  // namespace tx

// The session's status in the current language: "Refused by the camera (SIP 486)",
// "No answer - reconnecting in 4 s", ... Idle reads "Not connected".
QString sessionStatusText(const camera::SessionStatus& status);

}  // namespace orv::client
