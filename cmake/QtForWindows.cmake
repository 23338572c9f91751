# The Windows build's Qt: Debian ships no Qt for mingw-w64, so scripts/qt-windows builds
# it from Debian's own qt6-base source (the host's version) into a cache outside the
# clone. Its prefix is asked of the script, which keys it by version and options; Qt's
# host tools (moc, rcc) are the host's own.
set(QUORVANE_QT_WINDOWS_PREFIX "" CACHE PATH
    "Qt for Windows (mingw-w64) to build the window with; empty: the one scripts/qt-windows makes")
set(qt_prefix "${QUORVANE_QT_WINDOWS_PREFIX}")
if(NOT qt_prefix)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/qt-windows --print-prefix
                  OUTPUT_VARIABLE qt_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT EXISTS "${qt_prefix}/lib/cmake/Qt6/Qt6Config.cmake")
  message(FATAL_ERROR "No Qt for Windows in ${qt_prefix}. 'scripts/setup cross' builds it from "
                      "Debian's qt6-base source (about 40 minutes on two cores, once; later runs find it).")
endif()
message(STATUS "Qt for Windows: ${qt_prefix}")
set(QUORVANE_QT_WINDOWS_DIR "${qt_prefix}")
# The toolchain's PACKAGE ONLY root mode looks for packages below the find roots only.
list(APPEND CMAKE_PREFIX_PATH "${qt_prefix}")
list(APPEND CMAKE_FIND_ROOT_PATH "${qt_prefix}")
set(QT_HOST_PATH /usr CACHE PATH "Where Qt's host tools (moc, rcc) are")
# Debian keeps the host's Qt CMake packages below the multiarch folder.
file(GLOB host_info LIST_DIRECTORIES true /usr/lib/*/cmake/Qt6HostInfo)
if(NOT host_info)
  message(FATAL_ERROR "The host's Qt 6 tools are missing (Debian: qt6-base-dev; scripts/setup cross installs them)")
endif()
list(GET host_info 0 host_info)
get_filename_component(host_cmake_dir "${host_info}" DIRECTORY)
set(QT_HOST_PATH_CMAKE_DIR "${host_cmake_dir}" CACHE PATH "Where the host's Qt CMake packages are")

# Where the build puts the Windows programs as the folder that ships
# (cmake/WindowsFolderTargets.cmake); the window's tests run beside it.
set(QUORVANE_WINDOWS_FOLDER ${CMAKE_BINARY_DIR}/windows)
