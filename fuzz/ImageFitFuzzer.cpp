// The fit check behind --image: an image it accepts for a catalogue row installs at
// the row's load address inside the flash of that row's probes. The judge is a
// simulated probe of the variant: the whole image is erased and programmed into its
// flash at the load address, and its loader then finds a valid image there with the
// image's version; in the 0x48 form the start-up code lies in what was programmed from
// the payload.
//
// Input: a row byte (modulo the catalogue), a flag byte (bit 0: the 0x48 header form;
// bit 1: the start address counts from the row's load address; bit 2: the Thumb bit;
// bit 3: one byte of the built image flipped; bit 4: the payload's length counts from
// the room the row's flash leaves after the header), a 32-bit payload length (up to
// 64 KiB, or from that room within 64 KiB either way), a 32-bit start address or offset,
// a 32-bit position of the flipped byte, and the rest as the payload's pattern,
// repeated to its length. Lengths stay near where the answers change, so each input
// is quick.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFit.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "sim/BootLoader.h"
#include "sim/Flash.h"
#include "sim/ProbeSpec.h"
#include "sim/Variant.h"

namespace {

using fuzzsupport::FuzzInput;
using Bytes = std::vector<std::uint8_t>;

// The product id of the catalogue row's probes.
std::uint16_t productIdOf(std::size_t rowIndex)
{
    for (const CatalogueVariant& variant : catalogueVariants())
        if (variant.row == &firmwareCatalogue[rowIndex])
            return variant.productId;
    FUZZ_CHECK(false);
    return 0;
}

void checkInstalls(std::size_t rowIndex, const Bytes& image)
{
    const sim::Variant variant = sim::Variant::forProductId(productIdOf(rowIndex), sim::Timing{}.sectorSize);
    FUZZ_CHECK(variant.row == &firmwareCatalogue[rowIndex]);
    sim::Flash flash(variant.loadAddress, variant.flashSize, sim::Timing{}.sectorSize);
    const auto size = static_cast<std::uint32_t>(image.size());
    FUZZ_CHECK(flash.contains(variant.loadAddress, size));
    FUZZ_CHECK(flash.erase(variant.loadAddress, size) > 0);
    FUZZ_CHECK(flash.program(variant.loadAddress, image.data(), size));
    FUZZ_CHECK(flash.read(variant.loadAddress, size) == image);

    sim::Timing timing;
    sim::Faults faults;
    const sim::BootLoader loader(flash, variant.loadAddress, timing, faults);
    FUZZ_CHECK(loader.imageValid());
    const LoaderInfo info = loader.info();
    const FirmwareImageHeader header = *decodeFirmwareImageHeader(image.data(), image.size());
    FUZZ_CHECK(info.firmwarePresent() && info.firmwareMajor == header.versionMajor &&
               info.firmwareMinor == header.versionMinor);
    if (header.headerLength == firmwareExtendedHeaderLength) {
        const std::uint32_t code = header.startAddress & ~1u;
        FUZZ_CHECK(code >= variant.loadAddress + header.headerLength && flash.contains(code, 1) &&
                   code - variant.loadAddress < size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::size_t rowIndex = in.u8() % firmwareCatalogueSize;
    const FirmwareImageEntry& row = firmwareCatalogue[rowIndex];
    const std::uint8_t flags = in.u8();
    const std::uint32_t lengthChoice = in.u32();
    std::uint32_t payloadLength = lengthChoice % 0x10000u;
    if ((flags & 16) != 0) {
        const std::int64_t room = std::int64_t{firmwareFlashSize(row)} -
                                  ((flags & 1) != 0 ? firmwareExtendedHeaderLength : firmwareBasicHeaderLength);
        payloadLength = static_cast<std::uint32_t>(std::max<std::int64_t>(0, room + lengthChoice % 0x20000u - 0x10000));
    }
    const std::uint32_t start = in.u32();
    const std::uint32_t flipAt = in.u32();
    // Built whole rather than grown by one byte: GCC 12 at -O3 takes a push_back onto the
    // empty vector for a delete of a pointer inside an allocation.
    const Bytes rest = in.rest();
    const Bytes pattern = rest.empty() ? Bytes(1, 0xA5) : rest;

    FirmwareImageOptions options;
    options.versionMajor = 2;
    options.versionMinor = 17;
    options.versionText = "Build: 20130101-0001";
    if ((flags & 1) != 0) {
        options.headerLength = firmwareExtendedHeaderLength;
        options.startAddress = (flags & 2) != 0 ? row.loadAddress + start % (payloadLength + 0x100) : start;
        options.startAddress = (options.startAddress & ~1u) | ((flags & 4) != 0 ? 1u : 0u);
    }
    Bytes payload(payloadLength);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = pattern[i % pattern.size()];
    Bytes image;
    try {
        image = buildFirmwareImage(options, payload.data(), payload.size());
    } catch (const HException&) {
        return 0;
    }
    if ((flags & 8) != 0)
        image[flipAt % image.size()] ^= static_cast<std::uint8_t>(1u << (flipAt >> 29));

    if (firmwareImageMismatch(row, image.data(), image.size()).empty())
        checkInstalls(rowIndex, image);
    return 0;
}
