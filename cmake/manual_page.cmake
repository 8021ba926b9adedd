# Writes the manual page of vlto_manifest from its own --help text, so that the page says
# what the installed tool does. Run as: cmake -DTOOL=... -DOUT=... -P manual_page.cmake
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help exited with ${status}")
endif()
# roff reads a backslash as an escape and a line that starts with '.' or "'" as a request.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REPLACE "-" "\\-" usage "${usage}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
file(WRITE ${OUT}
".TH VLTO_MANIFEST 1\n"
".SH NAME\n"
"vlto_manifest \\- write, read, index and check the releases vlto_updater installs\n"
".SH DESCRIPTION\n"
".nf\n"
"${usage}"
".fi\n")
