# RapidJSON (header-only) as the INTERFACE target korvane_rapidjson.
#
# The headers are reached through a staged include directory that holds
# nothing but a symbolic link rapidjson -> <the installed rapidjson/>, so
# that a cross build (mingw) never gets the build machine's /usr/include,
# and its C library headers, on its include path.  The includes are SYSTEM:
# our warning flags are for our code.
#
#   KORVANE_RAPIDJSON_DIR   directory holding rapidjson/writer.h
#                           (default: the first of /usr/include, /usr/local/include)
set(KORVANE_RAPIDJSON_DIR "" CACHE PATH "Directory that holds rapidjson/writer.h")
if(NOT KORVANE_RAPIDJSON_DIR)
  foreach(dir /usr/include /usr/local/include)
    if(EXISTS "${dir}/rapidjson/writer.h")
      set(KORVANE_RAPIDJSON_DIR "${dir}")
      break()
    endif()
  endforeach()
endif()
if(NOT KORVANE_RAPIDJSON_DIR OR NOT EXISTS "${KORVANE_RAPIDJSON_DIR}/rapidjson/writer.h")
  message(FATAL_ERROR "RapidJSON not found: install rapidjson-dev or set KORVANE_RAPIDJSON_DIR")
endif()

set(KORVANE_RAPIDJSON_STAGE "${CMAKE_BINARY_DIR}/staged-include/rapidjson-only")
file(MAKE_DIRECTORY "${KORVANE_RAPIDJSON_STAGE}")
set(_korvane_link "${KORVANE_RAPIDJSON_STAGE}/rapidjson")
set(_korvane_target "")
if(IS_SYMLINK "${_korvane_link}")
  file(READ_SYMLINK "${_korvane_link}" _korvane_target)
endif()
if(NOT _korvane_target STREQUAL "${KORVANE_RAPIDJSON_DIR}/rapidjson")
  file(REMOVE "${_korvane_link}")
  file(CREATE_LINK "${KORVANE_RAPIDJSON_DIR}/rapidjson" "${_korvane_link}" SYMBOLIC)
endif()

add_library(korvane_rapidjson INTERFACE)
target_include_directories(korvane_rapidjson SYSTEM INTERFACE "${KORVANE_RAPIDJSON_STAGE}")

# clang's UndefinedBehaviorSanitizer (KORVANE_SANITIZE, KORVANE_FUZZ) is told
# to pass over one known, harmless pointer-overflow inside RapidJSON 1.1.0
# (see rapidjson-ubsan-ignore.txt); gcc's does not report it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KORVANE_SANITIZE OR KORVANE_FUZZ))
  target_compile_options(korvane_rapidjson INTERFACE
    "-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/rapidjson-ubsan-ignore.txt")
endif()
