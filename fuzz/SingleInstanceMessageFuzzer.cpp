// What a second copy (or any process of the same user) sends the running program: a
// byte stream, read as the running program reads it (whatever has arrived is decoded, a
// complete message is taken off the front, a refused announcement ends the connection),
// arriving whole, byte by byte and in pieces of 3 and 7 bytes. Checked against a model
// of the framing written apart from the decoder: a reader that takes one byte at a time.
#include <QStringDecoder>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "app/SingleInstanceMessage.h"

namespace {

using namespace singleinstance;

// The framing, a byte at a time: four bytes, the most significant first, build the
// length; that many bytes of text follow; a length beyond the maximum ends the stream.
class ModelReader {
public:
    void feed(std::uint8_t byte)
    {
        if (refused)
            return;
        if (headerSeen_ < 4) {
            length_ = length_ * 256 + byte;
            frame_.push_back(static_cast<char>(byte));
            if (++headerSeen_ < 4)
                return;
            if (length_ > maximumMessageBytes) {
                refused = true;
                return;
            }
        } else {
            text_.push_back(static_cast<char>(byte));
            frame_.push_back(static_cast<char>(byte));
        }
        if (static_cast<std::uint64_t>(text_.size()) == length_) {
            messages.push_back(text_);
            frames.push_back(frame_);
            headerSeen_ = 0;
            length_ = 0;
            text_.clear();
            frame_.clear();
        }
    }

    // Bytes of a message that has not fully arrived.
    qsizetype pending() const { return frame_.size(); }

    std::vector<QByteArray> messages;
    std::vector<QByteArray> frames;
    bool refused = false;

private:
    int headerSeen_ = 0;
    std::uint64_t length_ = 0;
    QByteArray text_;
    QByteArray frame_;
};

// The running program's side of the connection.
struct Receiver {
    void arrive(QByteArrayView piece)
    {
        if (refused)
            return;
        buffer.append(piece);
        for (;;) {
            const DecodedMessage decoded = decodeMessage(buffer);
            if (decoded.state == FrameState::refused) {
                refused = true;
                return;
            }
            if (decoded.state == FrameState::incomplete) {
                FUZZ_CHECK(decoded.frameBytes == 0 && decoded.text.isEmpty());
                return;
            }
            FUZZ_CHECK(decoded.frameBytes >= messageHeaderBytes && decoded.frameBytes <= buffer.size());
            texts.push_back(decoded.text);
            frameSizes.push_back(decoded.frameBytes);
            buffer.remove(0, decoded.frameBytes);
        }
    }

    QByteArray buffer;
    std::vector<QString> texts;
    std::vector<qsizetype> frameSizes;
    bool refused = false;
};

bool validUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView stream(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ModelReader model;
    for (std::size_t i = 0; i < size; ++i)
        model.feed(data[i]);

    for (const qsizetype piece : {stream.size(), qsizetype{1}, qsizetype{3}, qsizetype{7}}) {
        Receiver receiver;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            receiver.arrive(stream.sliced(at, qMin(piece, stream.size() - at)));

        // The same messages whatever the pieces; the same end of the stream.
        FUZZ_CHECK(receiver.refused == model.refused);
        FUZZ_CHECK(receiver.texts.size() == model.messages.size());
        if (!receiver.refused)
            FUZZ_CHECK(receiver.buffer.size() == model.pending());
        for (std::size_t i = 0; i < receiver.texts.size(); ++i) {
            const QString& text = receiver.texts[i];
            const QByteArray& sent = model.messages[i];
            FUZZ_CHECK(receiver.frameSizes[i] == model.frames[i].size());
            // Text that is UTF-8 arrives as it was sent; anything else shows where it
            // was not.
            if (validUtf8(sent))
                FUZZ_CHECK(text.toUtf8() == sent);
            else
                FUZZ_CHECK(text.contains(QChar::ReplacementCharacter));

            // What arrived encodes and decodes back to itself; UTF-8 to the frame sent.
            const QByteArray again = encodeMessage(text);
            const DecodedMessage redecoded = decodeMessage(again);
            FUZZ_CHECK(redecoded.state == FrameState::complete && redecoded.frameBytes == again.size());
            FUZZ_CHECK(redecoded.text == text);
            if (validUtf8(sent))
                FUZZ_CHECK(again == model.frames[i]);
        }
    }
    return 0;
}
