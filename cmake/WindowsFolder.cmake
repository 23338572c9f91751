# The Windows programs as a folder that runs as it is: the programs, every DLL they load
# that Windows does not have, and Qt's plugins. What goes in is found, not listed: the
# imports of each program and plugin (objdump -p), followed through every DLL found,
# the plugins being the one thing named, as Qt loads them by path rather than import.
#
# A DLL counts as Windows' own when the toolchain links against it through an import
# library (lib<name>.a in its library folders: kernel32, user32, ws2_32, ...); any other
# import must be found in the folders searched (Qt's bin/, the compiler's runtime
# folders), or the folder is not made.
#
# Script mode, two uses:
#   cmake -DMODE=make  -DFOLDER=... -DPROGRAMS=a.exe;b.exe -DQT_DIR=... -DPLUGINS=platforms/qwindows.dll;...
#         -DCOMPILER=... -DOBJDUMP=... -DSTRIP=... [-DLICENSES=source>name;...] -P WindowsFolder.cmake
#   cmake -DMODE=check -DFOLDER=... -DPROGRAMS=a.exe;b.exe -DPLUGINS=... -DCOMPILER=... -DOBJDUMP=... -P WindowsFolder.cmake
# The check reads the folder as it is and fails on any program, plugin or DLL that is
# missing from it: what a user would meet as "the code execution cannot proceed".
cmake_minimum_required(VERSION 3.25)

foreach(required MODE FOLDER PROGRAMS PLUGINS COMPILER OBJDUMP)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "WindowsFolder.cmake: ${required} is not set")
  endif()
endforeach()

# The compiler's library folders: where the C++ runtime's DLLs and Windows' import
# libraries are.
execute_process(COMMAND ${COMPILER} -print-search-dirs OUTPUT_VARIABLE search COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "libraries: =([^\n]*)" _ "${search}")
string(REPLACE ":" ";" library_dirs "${CMAKE_MATCH_1}")
set(toolchain_dirs "")
foreach(dir IN LISTS library_dirs)
  if(IS_DIRECTORY "${dir}")
    file(REAL_PATH "${dir}" dir)
    list(APPEND toolchain_dirs "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES toolchain_dirs)

# The DLLs a PE file imports, by name as written there.
function(imports_of file out)
  execute_process(COMMAND ${OBJDUMP} -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "objdump cannot read ${file}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Whether Windows provides the DLL: the toolchain has an import library for it.
function(is_windows_dll name out)
  string(TOLOWER "${name}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  foreach(dir IN LISTS toolchain_dirs)
    if(EXISTS "${dir}/lib${base}.a" AND NOT EXISTS "${dir}/${lower}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Where a DLL to ship is: the first of the folders that has it (names compared without
# case, as Windows does).
function(find_dll name dirs out)
  string(TOLOWER "${name}" lower)
  foreach(dir IN LISTS dirs)
    file(GLOB candidates "${dir}/*.dll" "${dir}/*.DLL")
    foreach(candidate IN LISTS candidates)
      get_filename_component(file_name "${candidate}" NAME)
      string(TOLOWER "${file_name}" file_lower)
      if(file_lower STREQUAL lower)
        set(${out} "${candidate}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "make")
  foreach(required QT_DIR STRIP)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "WindowsFolder.cmake: ${required} is not set")
    endif()
  endforeach()
  set(search_dirs "${QT_DIR}/bin" ${toolchain_dirs})
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")

  set(queue "")
  foreach(program IN LISTS PROGRAMS)
    file(COPY "${program}" DESTINATION "${FOLDER}")
    get_filename_component(name "${program}" NAME)
    list(APPEND queue "${FOLDER}/${name}")
  endforeach()
  foreach(plugin IN LISTS PLUGINS)
    get_filename_component(subfolder "${plugin}" DIRECTORY)
    file(COPY "${QT_DIR}/plugins/${plugin}" DESTINATION "${FOLDER}/${subfolder}")
    list(APPEND queue "${FOLDER}/${plugin}")
  endforeach()

  set(shipped "")
  while(queue)
    list(POP_FRONT queue file)
    imports_of("${file}" names)
    foreach(name IN LISTS names)
      string(TOLOWER "${name}" lower)
      if(lower IN_LIST shipped)
        continue()
      endif()
      find_dll("${name}" "${search_dirs}" found)
      if(found)
        get_filename_component(found_name "${found}" NAME)
        file(COPY "${found}" DESTINATION "${FOLDER}")
        list(APPEND shipped "${lower}")
        list(APPEND queue "${FOLDER}/${found_name}")
        continue()
      endif()
      is_windows_dll("${name}" windows)
      if(NOT windows)
        get_filename_component(importer "${file}" NAME)
        message(FATAL_ERROR "${importer} needs ${name}, which is neither Windows' own nor in ${search_dirs}")
      endif()
    endforeach()
  endwhile()

  # Debugging symbols stay in the build's own copies; the folder is what users get.
  file(GLOB_RECURSE binaries "${FOLDER}/*.exe" "${FOLDER}/*.dll")
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${STRIP} --strip-unneeded "${binary}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # LICENSES: pairs "source>name", the texts of what the folder ships.
  foreach(pair IN LISTS LICENSES)
    string(REPLACE ">" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    configure_file("${source}" "${FOLDER}/licenses/${name}" COPYONLY)
  endforeach()
  list(LENGTH shipped count)
  message(STATUS "Windows folder ${FOLDER}: programs, ${count} DLLs, plugins ${PLUGINS}")
  return()
endif()

if(NOT MODE STREQUAL "check")
  message(FATAL_ERROR "WindowsFolder.cmake: MODE is make or check, not '${MODE}'")
endif()

# The check: every program and plugin there, and every import of every PE file in the
# folder either in the folder beside the programs or Windows' own.
set(problems "")
foreach(file IN LISTS PROGRAMS PLUGINS)
  if(NOT EXISTS "${FOLDER}/${file}")
    list(APPEND problems "${file} is missing")
  endif()
endforeach()
file(GLOB_RECURSE binaries "${FOLDER}/*.exe" "${FOLDER}/*.dll")
foreach(binary IN LISTS binaries)
  file(RELATIVE_PATH shown "${FOLDER}" "${binary}")
  imports_of("${binary}" names)
  foreach(name IN LISTS names)
    find_dll("${name}" "${FOLDER}" found)
    if(found)
      continue()
    endif()
    is_windows_dll("${name}" windows)
    if(NOT windows)
      list(APPEND problems "${shown} needs ${name}, which is not in the folder")
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "The Windows folder ${FOLDER} would not run:\n  ${text}")
endif()
list(LENGTH binaries count)
message(STATUS "The Windows folder runs as it is: ${count} programs and DLLs, every import found")
