# The window's sources (src/app, src/page) compiled for Windows in syntax-only mode.
# Debian has no Qt for Windows, so a Windows build leaves the window out, and its
# Windows branches (Q_OS_WIN) would never meet a compiler. Here every source of the two
# folders, and the host moc's output for every header (moc's output is the same on
# every platform), goes through the cross compiler against the host's Qt 6 headers,
# with the project's warnings as errors. Qt's headers take their platform from the
# compiler (_WIN32), so the branches compiled are Windows'. Nothing is linked or run.
#
# The folders are globbed, so a new source or header is checked without naming it here.

set(QUORVANE_QT_HEADERS /usr/include/x86_64-linux-gnu/qt6 CACHE PATH
    "The host's Qt 6 headers, for the Windows syntax check of the window")
find_program(QUORVANE_HOST_MOC NAMES moc PATHS /usr/lib/qt6/libexec NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT EXISTS ${QUORVANE_QT_HEADERS}/QtWidgets/QWidget OR NOT QUORVANE_HOST_MOC)
  message(FATAL_ERROR "The Windows syntax check of the window needs the host's Qt 6 headers and moc "
                      "(Debian: qt6-base-dev and qt6-base-dev-tools; scripts/setup cross installs them)")
endif()

file(GLOB quorvane_gui_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/app/*.cpp ${PROJECT_SOURCE_DIR}/src/page/*.cpp)
file(GLOB quorvane_gui_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/app/*.h ${PROJECT_SOURCE_DIR}/src/page/*.h)

set(check_dir ${CMAKE_BINARY_DIR}/windows-gui-check)
set(qt_flags -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_NETWORK_LIB)
foreach(module "" QtCore QtGui QtWidgets QtNetwork)
  list(APPEND qt_flags -isystem ${QUORVANE_QT_HEADERS}/${module})
endforeach()
set(project_flags
  "-I$<JOIN:$<TARGET_PROPERTY:quorvane_device,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
  "$<TARGET_PROPERTY:quorvane_warnings,INTERFACE_COMPILE_OPTIONS>")

# Header -> moc output: moc writes nothing for a header without Q_OBJECT, and an empty
# file compiles too, so no list of which headers need it is kept.
set(checked_sources ${quorvane_gui_sources})
foreach(header IN LISTS quorvane_gui_headers)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${header})
  string(REGEX REPLACE "\\.h$" ".cpp" relative "${relative}")
  get_filename_component(folder ${relative} DIRECTORY)
  get_filename_component(name ${relative} NAME)
  set(output ${check_dir}/moc/${folder}/moc_${name})
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUORVANE_HOST_MOC} --no-notes -I${PROJECT_SOURCE_DIR}/src -o ${output} ${header}
    DEPENDS ${header}
    COMMENT "moc (host) ${relative}"
    VERBATIM)
  list(APPEND checked_sources ${output})
endforeach()

set(stamps "")
foreach(source IN LISTS checked_sources)
  string(REPLACE "${PROJECT_SOURCE_DIR}/" "" shown "${source}")
  string(REPLACE "${check_dir}/" "" shown "${shown}")
  string(MAKE_C_IDENTIFIER "${shown}" stamp_name)
  set(stamp ${check_dir}/${stamp_name}.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Werror ${project_flags} ${qt_flags}
            -MD -MF ${stamp}.d -MT ${stamp} ${source}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${source}
    DEPFILE ${stamp}.d
    COMMENT "Windows syntax check of ${shown}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  list(APPEND stamps ${stamp})
endforeach()

add_custom_target(quorvane_gui_windows_check ALL DEPENDS ${stamps})
# The generated headers (build constants, the built-in firmware) come with the device layer.
add_dependencies(quorvane_gui_windows_check quorvane_device)
