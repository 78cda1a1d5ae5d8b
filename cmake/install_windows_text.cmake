# Run by cpack -G ZIP (install(CODE) in CMakeLists.txt, Windows builds):
# the ZIP's text files go in with CR LF line ends, as Windows programs and
# korvane.exe itself write them (examples\expected\*.txt are then the
# exe's output byte for byte); then SHA256SUMS, the SHA-256 of every other
# file of the ZIP, in the format of sha256sum (sha256sum -c, or compare with
# certutil -hashfile FILE SHA256).
#
# Set by the caller: KORVANE_STAGE_DIR (a directory of the build tree),
# KORVANE_TEXT_FILES (entries SOURCE|DESTINATION|NAME, DESTINATION relative
# to the prefix, "." for its top).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(entry IN LISTS KORVANE_TEXT_FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 destination)
  list(GET parts 2 name)
  file(READ "${source}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(MAKE_DIRECTORY "${KORVANE_STAGE_DIR}/${destination}")
  file(WRITE "${KORVANE_STAGE_DIR}/${destination}/${name}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE FILE
    FILES "${KORVANE_STAGE_DIR}/${destination}/${name}")
endforeach()

file(GLOB_RECURSE files RELATIVE "${root}" "${root}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${root}/${f}" sum)
  string(APPEND sums "${sum}  ${f}\r\n")
endforeach()
file(WRITE "${KORVANE_STAGE_DIR}/SHA256SUMS" "${sums}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE FILE FILES "${KORVANE_STAGE_DIR}/SHA256SUMS")
