/*
 * Moves length-prefixed JSON messages over file descriptors and turns them into a command and a
 * reply. Reading checks the announced length before it stores any payload, and parsing then takes
 * the command out of that payload. The reply text is built from the workspace flag and framed
 * again on writing. The functions share no state and report failure through false or an empty
 * array.
 */
#include "NativeHost.h"

#include "OutsideJson.h"
#include "WorkspaceFlag.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include <cerrno>
#include <unistd.h>

namespace {

// Reads exactly length bytes into out; false when the input ends first.
bool readExactly(int fd, char *out, size_t length)
{
    while (length > 0) {
        const ssize_t got = ::read(fd, out, length);
        // A signal can interrupt the call before any byte arrives; that is no failure, so it is
        // tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        length -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        // One write may take only part of the data, so the loop goes on from the first byte not
        // yet written.
        if (put <= 0)
            return false;
        data += put;
        length -= size_t(put);
    }
    return true;
}

// The one place where outside JSON enters this program.
QJsonObject parseJsonObject(const QByteArray &text)
{
    return OutsideJson::parse(text).object();
}

} // namespace

namespace NativeHost {

bool readNativeMessage(int fd, QByteArray &payload)
{
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char *>(header), sizeof header))
        return false;
    // The bytes 2c 01 00 00 give 44 + 256 = 300. Widening each byte to quint32 first keeps the
    // shift by 24 out of the sign bit of int.
    const quint32 length = quint32(header[0]) | quint32(header[1]) << 8 | quint32(header[2]) << 16 |
                           quint32(header[3]) << 24;
    if (length > kMaxRequestLength)
        return false;
    // Grown as the bytes arrive, so a length that the input never delivers costs
    // no more memory than what was actually sent.
    constexpr size_t kPiece = 64 * 1024;
    payload.clear();
    while (size_t(payload.size()) < length) {
        // A length of 150000 is read in pieces of 65536, 65536 and 18928 bytes.
        const size_t piece = std::min(kPiece, size_t(length) - size_t(payload.size()));
        const int offset = payload.size();
        payload.resize(offset + int(piece));
        if (!readExactly(fd, payload.data() + offset, piece))
            return false;
    }
    return true;
}

QByteArray parseNativeRequest(const QByteArray &payload)
{
    const int end = payload.indexOf('\0');
    const QJsonValue command =
        parseJsonObject(end < 0 ? payload : payload.left(end)).value(QLatin1String("tessel"));
    return command.isString() ? command.toString().toUtf8() : QByteArray();
}

bool readWorkspaceUnlocked(QByteArray &reply)
{
    WorkspaceFlag flag;
    if (!flag.attach())
        return false;
    const QByteArray value = flag.value();
    if (value.isEmpty())
        return false;
    reply = QByteArrayLiteral("{\"workspaceUnlocked\": \"") + value + QByteArrayLiteral("\"}");
    return true;
}

bool writeNativeMessage(int fd, const QByteArray &text)
{
    const quint32 length = quint32(text.size());
    const char header[4] = {char(length & 0xff), char((length >> 8) & 0xff),
                            char((length >> 16) & 0xff), char((length >> 24) & 0xff)};
    // If the header can't be written, the payload is not attempted.
    return writeAll(fd, header, sizeof header) && writeAll(fd, text.constData(), text.size());
}

} // namespace NativeHost
