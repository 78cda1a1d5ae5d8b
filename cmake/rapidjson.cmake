# RapidJSON (header-only) as the INTERFACE target korvane_rapidjson.
#
# Only RapidJSON's own headers are put on the include path: a staging
# directory holding a link to /usr/include/rapidjson.  /usr/include itself is
# never added, so that a cross build with mingw does not pick up glibc's
# headers.
set(KORVANE_RAPIDJSON_DIR "/usr/include/rapidjson" CACHE PATH "RapidJSON's header directory")
if(NOT EXISTS ${KORVANE_RAPIDJSON_DIR}/writer.h)
  message(FATAL_ERROR "RapidJSON not found in ${KORVANE_RAPIDJSON_DIR} (Debian: rapidjson-dev)")
endif()
set(KORVANE_RAPIDJSON_STAGE ${CMAKE_BINARY_DIR}/rapidjson-include)
file(MAKE_DIRECTORY ${KORVANE_RAPIDJSON_STAGE})
if(NOT EXISTS ${KORVANE_RAPIDJSON_STAGE}/rapidjson)
  file(CREATE_LINK ${KORVANE_RAPIDJSON_DIR} ${KORVANE_RAPIDJSON_STAGE}/rapidjson SYMBOLIC)
endif()
add_library(korvane_rapidjson INTERFACE)
target_include_directories(korvane_rapidjson SYSTEM INTERFACE ${KORVANE_RAPIDJSON_STAGE})
