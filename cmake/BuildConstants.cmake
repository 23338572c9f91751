# Constants of the build that must match the probes in the field. They are cache
# variables so a maker's build can set them without touching the sources.

# USB vendor id under which Quorvane probes enumerate.
set(QUORVANE_VENDOR_ID "0x3A7C" CACHE STRING "USB vendor id of Quorvane probes")

# The desktop's name for the program: its desktop entry, icon and AppStream id, in the
# reverse-DNS form of the project's own placeholder domain quorvane.example.
set(QUORVANE_APP_ID "example.quorvane.update" CACHE STRING
    "Application id: desktop entry, icon and AppStream component name")

# Who publishes the program: the Debian package's vendor, and on Windows the company in
# the executable's version information and the publisher in the list of installed programs.
set(QUORVANE_PUBLISHER "Quorvane" CACHE STRING "Publisher of the program (package vendor, Windows version information)")

# Four bytes, in wire order, that every loader command carries after its code.
# The probe's loader ignores frames that do not carry exactly these bytes.
set(QUORVANE_COMMAND_GUARD "0x51,0x56,0x4C,0x44" CACHE STRING
    "Loader command guard: four comma-separated bytes in the order they are sent")

# The maker's two device-interface classes (interface kinds 256 and 257).
set(QUORVANE_INTERFACE_GUID_1 "{7C1B6E2A-58D3-4F0B-9A61-2E4D8C3F1A01}" CACHE STRING
    "Device-interface class GUID of the maker's driver, first class (kind 256)")
set(QUORVANE_INTERFACE_GUID_2 "{7C1B6E2A-58D3-4F0B-9A61-2E4D8C3F1A02}" CACHE STRING
    "Device-interface class GUID of the maker's driver, second class (kind 257)")

option(QUORVANE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

# The vendor id as four hex digits, for the places that spell it that way: the udev rule
# (lower case) and the USB modalias (upper case). A C++ literal, so hex or decimal.
if(NOT QUORVANE_VENDOR_ID MATCHES "^(0[xX][0-9A-Fa-f]+|[1-9][0-9]*)$")
  message(FATAL_ERROR "QUORVANE_VENDOR_ID is not a number: ${QUORVANE_VENDOR_ID}")
endif()
math(EXPR quorvane_vendor_value "${QUORVANE_VENDOR_ID}")
if(quorvane_vendor_value GREATER 65535)
  message(FATAL_ERROR "QUORVANE_VENDOR_ID does not fit in 16 bits: ${QUORVANE_VENDOR_ID}")
endif()
math(EXPR quorvane_vendor_hex "${quorvane_vendor_value} + 65536" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${quorvane_vendor_hex}" 3 4 QUORVANE_VENDOR_ID_HEX)
string(TOUPPER "${QUORVANE_VENDOR_ID_HEX}" QUORVANE_VENDOR_ID_HEX_UPPER)

# Turn the GUID texts into initialiser lists for a GUID structure.
function(quorvane_guid_initialiser text out)
  string(REGEX MATCH "^{?([0-9A-Fa-f]+)-([0-9A-Fa-f]+)-([0-9A-Fa-f]+)-([0-9A-Fa-f][0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f])-([0-9A-Fa-f]+)}?$" ok "${text}")
  if(NOT ok)
    message(FATAL_ERROR "Not a GUID: ${text}")
  endif()
  set(d1 ${CMAKE_MATCH_1})
  set(d2 ${CMAKE_MATCH_2})
  set(d3 ${CMAKE_MATCH_3})
  set(b0 ${CMAKE_MATCH_4})
  set(b1 ${CMAKE_MATCH_5})
  set(rest ${CMAKE_MATCH_6})
  set(bytes "0x${b0}, 0x${b1}")
  foreach(i RANGE 0 10 2)
    string(SUBSTRING "${rest}" ${i} 2 byte)
    string(APPEND bytes ", 0x${byte}")
  endforeach()
  set(${out} "0x${d1}, 0x${d2}, 0x${d3}, { ${bytes} }" PARENT_SCOPE)
endfunction()

quorvane_guid_initialiser("${QUORVANE_INTERFACE_GUID_1}" QUORVANE_INTERFACE_GUID_1_INIT)
quorvane_guid_initialiser("${QUORVANE_INTERFACE_GUID_2}" QUORVANE_INTERFACE_GUID_2_INIT)
