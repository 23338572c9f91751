// The JSON forms of quorvane-probes' output: one schema, versioned, shared by every
// command (docs/console-tool.md documents it).
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "InstallOutput.h"

// Raised when a field changes meaning or goes away; new fields do not raise it.
inline constexpr int probesJsonSchema = 1;

// productId, variant (null when unsupported), supported, serial, location, devicePath.
nlohmann::ordered_json probeJson(const UsbDeviceInfo& device);
// present, major, minor, text, version (all but present null when not present).
nlohmann::ordered_json firmwareJson(const FirmwareVersion& firmware);
// { "schema": 1, "command": ..., "event": "error", "error": text, "exitCode": code }
nlohmann::ordered_json errorJson(const std::string& command, const std::string& message, int exitCode);

// One object on one line (JSON lines), or indented when `pretty`; text that is not
// UTF-8 has its stray bytes replaced by U+FFFD rather than failing the output. Flushed
// unless `flush` is false.
void writeJson(std::ostream& out, const nlohmann::ordered_json& value, bool pretty = false, bool flush = true);
