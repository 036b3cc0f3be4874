#pragma once
// What a desktop notification is about.
namespace orv::client {

enum class NoticeKind : int { Motion, Attention, RecordingFailed };

}  // namespace orv::client
