# The Windows folder (cmake/WindowsFolder.cmake) as part of the build, and its check as
# a test: build/<preset>/windows/ holds the window, the console tools, what they load and
# the licence texts of what is shipped, and runs wherever it is copied.
# Qt loads its plugins by path, so they are the one thing named: the platform plugin
# the window cannot start without, and the style that makes it look like Windows.
set(QUORVANE_WINDOWS_PLUGINS platforms/qwindows.dll styles/qwindowsvistastyle.dll)
set(windows_programs quorvane-update quorvane-probes quorvane-image)
find_program(QUORVANE_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
find_program(QUORVANE_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)

set(program_files "")
set(program_names "")
foreach(program IN LISTS windows_programs)
  list(APPEND program_files $<TARGET_FILE:${program}>)
  list(APPEND program_names ${program}.exe)
endforeach()
set(licenses
  "${PROJECT_SOURCE_DIR}/packaging/windows/licenses.txt>README.txt"
  "${QUORVANE_QT_WINDOWS_DIR}/licenses/LGPL-3.0-only.txt>Qt-LGPL-3.0-only.txt"
  "${QUORVANE_QT_WINDOWS_DIR}/licenses/GPL-3.0-only.txt>Qt-GPL-3.0-only.txt"
  "${QUORVANE_QT_WINDOWS_DIR}/licenses/debian-copyright.txt>Qt-copyright.txt"
  "/usr/share/doc/gcc-mingw-w64-base/copyright>gcc-runtime-copyright.txt"
  "/usr/share/doc/mingw-w64-common/copyright>mingw-w64-copyright.txt")
set(folder_arguments
  -DFOLDER=${QUORVANE_WINDOWS_FOLDER}
  "-DPLUGINS=${QUORVANE_WINDOWS_PLUGINS}"
  -DCOMPILER=${CMAKE_CXX_COMPILER}
  -DOBJDUMP=${QUORVANE_MINGW_OBJDUMP})
set(stamp ${CMAKE_BINARY_DIR}/windows-folder.stamp)
add_custom_command(OUTPUT ${stamp}
  COMMAND ${CMAKE_COMMAND} -DMODE=make ${folder_arguments} "-DPROGRAMS=${program_files}"
          -DQT_DIR=${QUORVANE_QT_WINDOWS_DIR} -DSTRIP=${QUORVANE_MINGW_STRIP} "-DLICENSES=${licenses}"
          -P ${PROJECT_SOURCE_DIR}/cmake/WindowsFolder.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS ${windows_programs} ${PROJECT_SOURCE_DIR}/cmake/WindowsFolder.cmake
          ${PROJECT_SOURCE_DIR}/packaging/windows/licenses.txt
  COMMENT "Making the Windows folder"
  VERBATIM)
add_custom_target(quorvane_windows_folder ALL DEPENDS ${stamp})

if(QUORVANE_BUILD_TESTS)
  # Runs on the host: it reads the folder, it does not start it.
  add_test(NAME windows_folder_check
           COMMAND ${CMAKE_COMMAND} -DMODE=check ${folder_arguments} "-DPROGRAMS=${program_names}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/WindowsFolder.cmake)
endif()
