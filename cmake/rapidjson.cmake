# RapidJSON (header-only; Debian: rapidjson-dev) as the INTERFACE target
# korvane_rapidjson.
#
# A cross build must never see the build machine's /usr/include (it would
# take glibc's headers for the target's), so RapidJSON alone is staged: a
# directory in the build tree holding a symbolic link rapidjson -> the
# headers, used as a SYSTEM include directory.
if(TARGET korvane_rapidjson)
  return()
endif()

set(KORVANE_RAPIDJSON_DIR "/usr/include/rapidjson" CACHE PATH "Directory holding RapidJSON's headers (rapidjson.h)")
if(NOT EXISTS "${KORVANE_RAPIDJSON_DIR}/rapidjson.h")
  message(FATAL_ERROR "RapidJSON not found in ${KORVANE_RAPIDJSON_DIR} (Debian: apt-get install rapidjson-dev; "
                      "or set KORVANE_RAPIDJSON_DIR)")
endif()
set(korvane_rapidjson_stage "${CMAKE_BINARY_DIR}/rapidjson-include")
file(MAKE_DIRECTORY "${korvane_rapidjson_stage}")
if(NOT EXISTS "${korvane_rapidjson_stage}/rapidjson")
  file(CREATE_LINK "${KORVANE_RAPIDJSON_DIR}" "${korvane_rapidjson_stage}/rapidjson" SYMBOLIC)
endif()
add_library(korvane_rapidjson INTERFACE)
target_include_directories(korvane_rapidjson SYSTEM INTERFACE "${korvane_rapidjson_stage}")
