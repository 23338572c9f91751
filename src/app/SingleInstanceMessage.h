// The message a second copy hands the running one: a 32-bit big-endian byte count, then
// that many bytes of UTF-8. Pure functions, so the decoding of what arrives from another
// process can be tested and fuzzed without sockets.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace singleinstance {

// Far beyond any command line; a longer announcement is not a message of ours.
inline constexpr quint32 maximumMessageBytes = 1u << 20;
inline constexpr qsizetype messageHeaderBytes = 4;

enum class FrameState {
    incomplete, // not all of the message has arrived yet
    complete,
    refused,    // announces more than maximumMessageBytes: drop the connection
};

struct DecodedMessage {
    FrameState state = FrameState::incomplete;
    qsizetype frameBytes = 0; // header and text, when complete
    QString text;
};

QByteArray encodeMessage(const QString& text);
// Decodes the message at the start of what has arrived; bytes after it are left alone.
DecodedMessage decodeMessage(QByteArrayView received);

} // namespace singleinstance
