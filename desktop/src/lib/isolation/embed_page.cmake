# Builds the isolation page's files: fills the filter's command set from the command table (the
# output of zarvel-command-list) and embeds the three files in a C++ source.
# Inputs: COMMAND_LIST (program), SOURCE_DIR (frontend/isolation), OUT_DIR.
execute_process(COMMAND ${COMMAND_LIST} OUTPUT_VARIABLE commands RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commands MATCHES "^const COMMANDS = new Set\\(\\[")
  message(FATAL_ERROR "zarvel-command-list did not give the command set (${rc})")
endif()
string(STRIP "${commands}" commands)

file(READ ${SOURCE_DIR}/index.js filter)
string(FIND "${filter}" "// @ZARVEL_COMMANDS@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "index.js has no command set marker")
endif()
string(REPLACE "// @ZARVEL_COMMANDS@" "${commands}" filter "${filter}")
file(READ ${SOURCE_DIR}/index.html page)
file(READ ${SOURCE_DIR}/isolation.js relay)
file(READ ${SOURCE_DIR}/main-frame.js main_frame)

set(delim "zv_isolation")
foreach(text IN ITEMS "${filter}" "${page}" "${relay}" "${main_frame}")
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "an isolation page file holds the embedding delimiter")
  endif()
endforeach()

file(WRITE ${OUT_DIR}/index.js "${filter}")
file(WRITE ${OUT_DIR}/page_files.cpp
  "// Generated from frontend/isolation by embed_page.cmake. Do not edit.\n"
  "#include \"desktop/src/lib/isolation/page_files.hpp\"\n\n"
  "namespace zarvel::isolation::page_files {\n\n"
  "extern const std::string_view kIndexHtml = R\"${delim}(${page})${delim}\";\n\n"
  "extern const std::string_view kIsolationScript = R\"${delim}(${relay})${delim}\";\n\n"
  "extern const std::string_view kMainFrameScript = R\"${delim}(${main_frame})${delim}\";\n\n"
  "extern const std::string_view kFilterScript = R\"${delim}(${filter})${delim}\";\n\n"
  "}  // namespace zarvel::isolation::page_files\n")
