// Framing of the single-instance message.
#include "app/SingleInstanceMessage.h"

#include <QtEndian>

namespace singleinstance {

// Builds and takes apart one length-prefixed frame. Decoding keeps no state, so after an
// incomplete result the caller asks again with all the bytes received so far.
QByteArray encodeMessage(const QString& text)
{
    const QByteArray payload = text.toUtf8();
    QByteArray frame(messageHeaderBytes, '\0');
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    frame.append(payload);
    return frame;
}

DecodedMessage decodeMessage(QByteArrayView received)
{
    DecodedMessage decoded;
    if (received.size() < messageHeaderBytes)
        return decoded;
    const quint32 length = qFromBigEndian<quint32>(received.data());
    // Tested before the text is waited for, so four header bytes are enough to refuse.
    if (length > maximumMessageBytes) {
        decoded.state = FrameState::refused;
        return decoded;
    }
    // The size is at least 4 here, so the difference is never negative: 9 bytes announcing 6 leave
    // 5, still incomplete.
    if (received.size() - messageHeaderBytes < static_cast<qsizetype>(length))
        return decoded;
    decoded.state = FrameState::complete;
    decoded.frameBytes = messageHeaderBytes + static_cast<qsizetype>(length);
    decoded.text = QString::fromUtf8(received.sliced(messageHeaderBytes, static_cast<qsizetype>(length)));
    return decoded;
}

} // namespace singleinstance
