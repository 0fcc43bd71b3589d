#pragma once

#include <QByteArray>

// The lines a viewer and Courierd exchange when a viewer connects over its
// inherited pipe pair: the viewer greets, Courierd replies. Each travels as the
// word followed by a newline.
namespace PipeHandshake {

constexpr char Greeting[] = "hello";
constexpr char Reply[] = "ack";

static_assert(sizeof(Greeting) - 1 == 5, "the greeting is five letters");
static_assert(sizeof(Reply) - 1 == 3, "the reply is three letters");

inline QByteArray greetingLine()
{
    return QByteArray(Greeting) + '\n';
}

inline QByteArray replyLine()
{
    return QByteArray(Reply) + '\n';
}

} // namespace PipeHandshake
