// What a synthesised payload is made from, and the read-only/initialised data block at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagegen {

struct PayloadRequest {
    std::string key;               // seeds the generator: same key, same bytes
    std::string productName;       // e.g. "Quorvane Basalt"
    std::string versionLabel;      // e.g. "2.16"
    std::string buildText;         // the header's build text
    std::uint32_t payloadAddress;  // probe address of the payload's first byte
    std::size_t payloadSize;
    std::uint32_t ramBase;         // where initialised data and stacks live
    std::uint32_t ramSize;
};

// The data block that ends a payload: strings, tables, a USB string descriptor and the
// initial values of the RAM data. Its size is a multiple of 4.
struct PayloadData {
    std::vector<std::uint8_t> bytes;
    std::size_t initialisedDataOffset = 0; // within `bytes`: copied to RAM at start-up
    std::size_t initialisedDataSize = 0;
    std::uint32_t zeroedDataSize = 0;      // RAM cleared after the copied block
};

PayloadData makePayloadData(const PayloadRequest& request);

} // namespace imagegen
