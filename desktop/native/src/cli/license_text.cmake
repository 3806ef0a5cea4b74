# The `license` texts as a generated source of tessarel_core: Debian's GPL-3 text
# with CR LF line ends, and the notice built from the settings below.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode (the custom command below): write the source.
  file(READ ${TESSAREL_GPL3_FILE} gpl HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," gpl "${gpl}")
  string(REPLACE "0x0a," "0x0d,0x0a," gpl "${gpl}")
  string(APPEND gpl "0x0a,")
  string(LENGTH "${gpl}" length)
  math(EXPR bytes "${length} / 5")
  if(NOT bytes EQUAL 35824)
    message(FATAL_ERROR "${TESSAREL_GPL3_FILE} gives ${bytes} bytes with CR LF line ends, not 35824")
  endif()

  set(crlf "\r\n")
  string(CONCAT notice
    "This program contains parts of other programs licensed under the GPL version${crlf}"
    "3.0. They are as follows:${crlf}"
    "${crlf}"
    "- ${TESSAREL_VORPA_NAME}, the TI-Nspire connection library, whose source is available at${crlf}"
    "  ${TESSAREL_REPOSITORY_URL}${crlf}"
    "- the icon theme ${TESSAREL_ICON_THEME_NAME}, ${TESSAREL_ICON_THEME_URL};${crlf}"
    "  the extracted icons are available at ${TESSAREL_ICONS_URL}${crlf}"
    "\n")
  string(HEX "${notice}" notice)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," notice "${notice}")

  file(WRITE ${OUTPUT} "// Generated from ${TESSAREL_GPL3_FILE} and the build's settings.\n"
    "#include \"cli/license_text.hpp\"\n\nnamespace tessarel::cli {\n\nnamespace {\n"
    "constexpr unsigned char gpl[] = {${gpl}};\n"
    "constexpr unsigned char notice[] = {${notice}};\n"
    "}  // namespace\n\n"
    "std::string_view gpl_license_text() { return {reinterpret_cast<const char*>(gpl), sizeof gpl}; }\n"
    "std::string_view license_notice() { return {reinterpret_cast<const char*>(notice), sizeof notice}; }\n\n"
    "}  // namespace tessarel::cli\n")
  return()
endif()


set(TESSAREL_REPOSITORY_URL "https://git.example.org/tessarel" CACHE STRING
    "Where this program's source, libvorpa's among it, can be downloaded")
set(TESSAREL_VORPA_NAME "libvorpa" CACHE STRING "The TI-Nspire connection library's name in the licence notice")
set(TESSAREL_ICON_THEME_NAME "Papirus" CACHE STRING "The icon theme the front end's icons come from")
set(TESSAREL_ICON_THEME_URL "https://github.com/PapirusDevelopmentTeam/papirus-icon-theme" CACHE STRING
    "The icon theme's own project")
set(TESSAREL_ICONS_URL "${TESSAREL_REPOSITORY_URL}" CACHE STRING "Where the extracted icons are available")

set(TESSAREL_GPL3_FILE /usr/share/common-licenses/GPL-3)
set(license_source ${CMAKE_CURRENT_BINARY_DIR}/generated/cli/license_text.cpp)
add_custom_command(
  OUTPUT ${license_source}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${license_source}
          -DTESSAREL_GPL3_FILE=${TESSAREL_GPL3_FILE}
          -DTESSAREL_REPOSITORY_URL=${TESSAREL_REPOSITORY_URL}
          -DTESSAREL_VORPA_NAME=${TESSAREL_VORPA_NAME}
          -DTESSAREL_ICON_THEME_NAME=${TESSAREL_ICON_THEME_NAME}
          -DTESSAREL_ICON_THEME_URL=${TESSAREL_ICON_THEME_URL}
          -DTESSAREL_ICONS_URL=${TESSAREL_ICONS_URL}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${TESSAREL_GPL3_FILE}
  COMMENT "Generating the licence texts"
  VERBATIM)
target_sources(tessarel_core PRIVATE ${license_source})
