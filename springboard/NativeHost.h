#pragma once

#include <QByteArray>

// The work browser's native-messaging host: one framed request on standard input,
// at most one framed reply on standard output. A frame is a 4-byte little-endian
// length followed by that many bytes of UTF-8 JSON.
namespace NativeHost {

// Requests longer than this are refused unread; the only request is a few dozen bytes.
constexpr quint32 kMaxRequestLength = 1024 * 1024;

// Reads one frame's payload from fd. False when the input ends early or the announced
// length is over kMaxRequestLength; a length of 0 gives an empty payload.
bool readNativeMessage(int fd, QByteArray &payload);

// The command of a request: the string member "tessel" of a JSON object, read up to
// the payload's first zero byte. Empty for anything else.
QByteArray parseNativeRequest(const QByteArray &payload);

// Copies Courierd's workspace flag (WorkspaceFlag) and builds the reply text from
// it. False when there is no segment of this user's or it is empty.
bool readWorkspaceUnlocked(QByteArray &reply);

// Writes one frame holding text to fd; false when the write fails.
bool writeNativeMessage(int fd, const QByteArray &text);

} // namespace NativeHost
