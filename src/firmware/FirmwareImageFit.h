// Whether an image from outside (a file a firmware developer built) can go into the
// probes of a catalogue row's variant, judged from its header before anything is erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FirmwareImageEntry;

// Why `image` is not a well-formed firmware image, in one line ("not a well-formed
// firmware image: payload CRC mismatch"), or empty when it is one.
std::string firmwareImageDefect(const std::uint8_t* image, std::size_t size);

// Why `image` cannot be installed into a probe of `row`'s variant, or empty when it can.
// The image must be well-formed (firmwareImageDefect finds nothing), carry the header
// form of the row's own image, fit the variant's flash (firmwareFlashSize) and the
// address space above the row's load address and, in the 0x48 form, start its code
// inside itself once installed at that address, in the instruction set (bit 0 of the
// start address) of the row's own image. An image that passes is written at the load
// address and ends inside the variant's flash.
//
// What a header cannot tell: which of the variants sharing a header form and load
// address the payload was built for, and whether the payload's code of the 0x40 form
// was linked for the load address.
std::string firmwareImageMismatch(const FirmwareImageEntry& row, const std::uint8_t* image, std::size_t size);
