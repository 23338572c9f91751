// What a second copy (or any process of the same user) sends the running program:
// arbitrary bytes, decoded as they arrive in pieces; checked against the framing rule,
// and a decoded text encodes and decodes back to itself.
#include <QStringDecoder>

#include "FuzzSupport.h"
#include "app/SingleInstanceMessage.h"

namespace {

using namespace singleinstance;

quint32 announced(QByteArrayView bytes)
{
    return static_cast<quint32>(static_cast<std::uint8_t>(bytes[0])) << 24 |
           static_cast<quint32>(static_cast<std::uint8_t>(bytes[1])) << 16 |
           static_cast<quint32>(static_cast<std::uint8_t>(bytes[2])) << 8 | static_cast<std::uint8_t>(bytes[3]);
}

bool validUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView all(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const DecodedMessage whole = decodeMessage(all);

    // The rule: four bytes announce a length; more than the maximum is refused; the
    // message is complete once header and text have arrived.
    FrameState expected = FrameState::incomplete;
    if (all.size() >= messageHeaderBytes) {
        const quint32 length = announced(all);
        if (length > maximumMessageBytes)
            expected = FrameState::refused;
        else if (all.size() >= messageHeaderBytes + static_cast<qsizetype>(length))
            expected = FrameState::complete;
    }
    FUZZ_CHECK(whole.state == expected);
    if (whole.state != FrameState::complete) {
        FUZZ_CHECK(whole.frameBytes == 0 && whole.text.isEmpty());
        return 0;
    }
    const qsizetype frameBytes = messageHeaderBytes + static_cast<qsizetype>(announced(all));
    FUZZ_CHECK(whole.frameBytes == frameBytes);

    // Arriving in pieces: every shorter prefix is incomplete, and bytes after the
    // message change nothing.
    for (const qsizetype cut : {qsizetype{0}, messageHeaderBytes - 1, messageHeaderBytes, frameBytes / 2, frameBytes - 1})
        if (cut >= 0 && cut < frameBytes)
            FUZZ_CHECK(decodeMessage(all.first(cut)).state == FrameState::incomplete);
    FUZZ_CHECK(decodeMessage(all.first(frameBytes)).text == whole.text);

    // The decoded text encodes and decodes back to itself; valid UTF-8 to the same bytes.
    const QByteArray again = encodeMessage(whole.text);
    const DecodedMessage redecoded = decodeMessage(again);
    FUZZ_CHECK(redecoded.state == FrameState::complete && redecoded.frameBytes == again.size());
    FUZZ_CHECK(redecoded.text == whole.text);
    if (validUtf8(all.sliced(messageHeaderBytes, frameBytes - messageHeaderBytes)))
        FUZZ_CHECK(QByteArrayView(again) == all.first(frameBytes));
    return 0;
}
