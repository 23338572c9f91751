# The compile and link flags a distribution builds its packages with, for the release
# build the Debian package is made from: dpkg-buildflags with every hardening feature
# (hardening=+all: stack protector, _FORTIFY_SOURCE, full RELRO with BIND_NOW, PIE),
# plus whatever the builder adds through dpkg-buildflags' own variables
# (DEB_CXXFLAGS_APPEND and the like). The build type keeps its optimisation: its flags
# come after these. scripts/package-check proves the result on the packaged programs.
option(QUORVANE_DISTRIBUTION_FLAGS "Build with dpkg-buildflags' flags, every hardening feature on" OFF)

if(QUORVANE_DISTRIBUTION_FLAGS)
  find_program(QUORVANE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(maint_options "hardening=+all")
  if(NOT "$ENV{DEB_BUILD_MAINT_OPTIONS}" STREQUAL "")
    set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS} ${maint_options}")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}" ${QUORVANE_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE distribution_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # No debug-symbols package is made and CPack strips the programs: debug information
  # would only slow the build down.
  string(REGEX REPLACE "(^| )-g( |$)" " " distribution_CXXFLAGS "${distribution_CXXFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${distribution_CPPFLAGS} ${distribution_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${distribution_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${distribution_LDFLAGS}")
  message(STATUS "Distribution flags: ${distribution_CPPFLAGS} ${distribution_CXXFLAGS} | ${distribution_LDFLAGS}")
endif()
