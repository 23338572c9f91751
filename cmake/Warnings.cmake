# One warning policy for every target of the project.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # Inlining at -O2/-O3 makes GCC 12 report impossible null, bounds and overlap paths
  # inside the standard library's streams, strings and vectors; the unoptimised builds,
  # where these checks see the code as written, keep them. Clang (the fuzz build)
  # neither has these false reports nor knows the options.
  $<$<CONFIG:Debug>:-Wnull-dereference>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread>)
if(QUORVANE_WARNINGS_AS_ERRORS)
  target_compile_options(quorvane_warnings INTERFACE -Werror)
endif()
