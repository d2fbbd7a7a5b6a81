# Turns one scdoc page into roff and a compressed copy for installing:
#   cmake -DSCDOC=… -DIN=page.1.scd -DOUT=page.1 -P scdoc.cmake
# groff's man macros turn hyphenation back on at .TH, which splits option names and
# bracketed examples at line ends; it is switched off again right after.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${IN}" OUTPUT_VARIABLE roff
                ERROR_VARIABLE why RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${why}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE "${OUT}" "${roff}")
# No name or time in the gzip header, so the same page always gives the same bytes.
execute_process(COMMAND gzip -9nf "-k" "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
