# Makes the installed manual page from man/korvane.1, at build time:
#   cmake -DSOURCE=man/korvane.1 -DOUTPUT=korvane.1 -DVERSION=1.1.0
#         [-DGZIP=/bin/gzip] [-DMANDOC=/usr/bin/mandoc -DHTML=korvane.html]
#         -P man_page.cmake
# The .TH line's source field ("Korvane X.Y.Z") is set to VERSION.  With
# GZIP, OUTPUT.gz is written too, compressed with gzip -9n (no name, no time
# stamp); with MANDOC, HTML is the page as HTML.
foreach(var SOURCE OUTPUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()
file(READ "${SOURCE}" page)
string(REGEX REPLACE "(\n|^)(\\.TH [^\n\"]*)\"Korvane [^\n\"]*\"" "\\1\\2\"Korvane ${VERSION}\"" versioned "${page}")
if(NOT versioned MATCHES "(\n|^)\\.TH [^\n\"]*\"Korvane ${VERSION}\"")
  message(FATAL_ERROR "${SOURCE}: no .TH line with \"Korvane VERSION\" as its source")
endif()
file(WRITE "${OUTPUT}" "${versioned}")
if(DEFINED GZIP)
  execute_process(COMMAND "${GZIP}" -9n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUTPUT}")
  endif()
endif()
if(DEFINED MANDOC)
  execute_process(COMMAND "${MANDOC}" -Thtml "${OUTPUT}" OUTPUT_FILE "${HTML}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc -Thtml failed on ${OUTPUT}")
  endif()
endif()
