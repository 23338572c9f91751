// Reading image files from outside (a firmware developer's build, --image, the input of
// quorvane-image), bounded by what a probe's flash can hold whatever the path names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A well-formed firmware image read from a file. The path must name a regular file (not
// a directory, a device such as /dev/zero, or a FIFO) no larger than the largest flash
// of any variant; its header is read first and the length it declares must be the
// file's, so nothing beyond the header is read from a file that cannot be an image.
// Throws HException with a one-line reason that names the path: cannot be opened or
// read, not a regular file, too large, not enough memory, not a well-formed image
// (firmwareImageDefect's words).
std::vector<std::uint8_t> readFirmwareImageFile(const std::string& path);

// All bytes of a regular file of at most `maxSize` bytes, whatever they hold: a payload
// to build an image from, or a file to inspect. Throws HException as above.
std::vector<std::uint8_t> readBoundedFile(const std::string& path, std::uint64_t maxSize);
