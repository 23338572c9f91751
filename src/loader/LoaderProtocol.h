// The six request/reply commands spoken to the probe's resident boot loader.
#pragma once

#include <array>
#include <cstdint>

class HDataLink;

enum class LoaderCommand : std::uint8_t {
    connect = 1,
    disconnect = 2,
    writeMemory = 3,
    eraseMemory = 5,
    verifyMemory = 7,
    getInfo = 8,
};

// Frame and reply sizes on the wire.
inline constexpr int loaderShortFrameSize = 5;
inline constexpr int loaderRangeFrameSize = 13;
inline constexpr int loaderStatusReplySize = 2;
inline constexpr int loaderVerifyReplySize = 6;
inline constexpr int loaderInfoReplySize = 77;
inline constexpr std::uint8_t loaderStatusFailed = 0x00;
inline constexpr std::uint8_t loaderStatusBusy = 0xFF;
inline constexpr int loaderConnectAttempts = 10;
inline constexpr std::uint32_t loaderBusyPauseMs = 1000;

// A reply's tag is the complement of its command's code.
constexpr std::uint8_t loaderReplyTag(LoaderCommand command)
{
    return static_cast<std::uint8_t>(0xFF - static_cast<std::uint8_t>(command));
}

struct LoaderInfo {
    std::uint16_t loaderMajor = 0;
    std::uint16_t loaderMinor = 0;
    std::uint32_t reservedWord = 0;
    std::uint32_t imageStatus = 0;
    std::uint32_t imageMagic = 0;
    std::array<std::uint32_t, 4> imageWords{};
    std::uint16_t firmwareMajor = 0;
    std::uint16_t firmwareMinor = 0;
    // Narrow build text, NUL-terminated within the field; the reply fills only 36 bytes.
    std::array<char, 40> firmwareDescription{};

    // Installed firmware counts only with status 1 and the image magic.
    bool firmwarePresent() const;
};

// Decodes a get-info reply; the caller has checked the tag. Reads exactly 77 bytes.
LoaderInfo parseLoaderInfoReply(const std::uint8_t (&reply)[loaderInfoReplySize]);

void linkWriteExact(HDataLink* link, const void* buffer, int count);
void linkReadExact(HDataLink* link, void* buffer, int count);

void loaderConnect(HDataLink* link, bool expectReply);
void loaderDisconnect(HDataLink* link);
void loaderGetInfo(HDataLink* link, LoaderInfo& info);
void loaderEraseMemory(HDataLink* link, std::uint32_t address, std::uint32_t length);
void loaderWriteMemory(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data);
bool loaderVerifyMemory(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data);
