# The built-in images as tools/images/images.manifest lists them, read when the build is
# configured: the one list of image keys for the generated files, the catalogue's size and
# the image checks of ctest. Editing the manifest configures the build again.
set(QUORVANE_IMAGE_MANIFEST ${PROJECT_SOURCE_DIR}/tools/images/images.manifest)

# quorvane_read_image_manifest(PREFIX) sets, in the caller's scope, PREFIX_KEYS (the image
# keys in the manifest's order) and for each key PREFIX_<key>_HEADER and
# PREFIX_<key>_VERSION as the manifest writes them ("0x40", "2.16"). quorvane-imagegen
# reads the whole manifest and checks it; this only takes what CMake needs.
function(quorvane_read_image_manifest prefix)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_IMAGE_MANIFEST})
  file(STRINGS ${QUORVANE_IMAGE_MANIFEST} lines REGEX "^[ \t]*image[ \t]")
  set(keys)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*image[ \t]+([A-Za-z][A-Za-z0-9]*)[ \t]")
      message(FATAL_ERROR "${QUORVANE_IMAGE_MANIFEST}: an image line without a key: ${line}")
    endif()
    set(key ${CMAKE_MATCH_1})
    if(key IN_LIST keys)
      message(FATAL_ERROR "${QUORVANE_IMAGE_MANIFEST}: image key ${key} is used twice")
    endif()
    list(APPEND keys ${key})
    foreach(field header version)
      if(NOT line MATCHES "[ \t]${field}=([^ \t]+)")
        message(FATAL_ERROR "${QUORVANE_IMAGE_MANIFEST}: image ${key} has no ${field}=")
      endif()
      string(TOUPPER ${field} name)
      set(${prefix}_${key}_${name} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endforeach()
  endforeach()
  if(NOT keys)
    message(FATAL_ERROR "${QUORVANE_IMAGE_MANIFEST} lists no image")
  endif()
  set(${prefix}_KEYS ${keys} PARENT_SCOPE)
endfunction()
