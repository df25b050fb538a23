# Joins the page's script modules into one file: one strict-mode function scope, so the
# modules share their declarations without leaking them onto window.
#   cmake -DOUT=<main.js> -DINPUTS=<a.js|b.js|...> -P join_script.cmake
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(text "// Korvane page script. Built from frontend/src; edit the modules there, not this file.\n")
string(APPEND text "(function () {\n'use strict';\n")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" body)
  get_filename_component(name "${input}" NAME)
  string(APPEND text "\n// ======== ${name} ========\n${body}")
endforeach()
string(APPEND text "})();\n")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
