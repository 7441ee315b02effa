# vadro_embed_icons(HEADER SIZE...): writes HEADER, which holds the PNG files
# packaging/icons/vadro-SIZE.png as byte arrays and VadroIconImages, the
# table of them. Rewritten only when its text changes.
function(vadro_embed_icons header)
  set(text "// Made by cmake/EmbedIcons.cmake from packaging/icons/.\n#pragma once\n\n")
  set(table "")
  foreach(size ${ARGN})
    set(png ${CMAKE_SOURCE_DIR}/packaging/icons/vadro-${size}.png)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${png})
    file(READ ${png} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(([^,]+,){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "inline constexpr unsigned char VadroIcon${size}[] = {\n    ${bytes}};\n")
    string(APPEND table "    {${size}, VadroIcon${size}, sizeof VadroIcon${size}},\n")
  endforeach()
  string(APPEND text "\ninline constexpr TAppIconImage VadroIconImages[] = {\n${table}};\n")
  file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()
