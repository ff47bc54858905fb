# cmake -DSRC=<folder> -DOUT=<file.html> -P cmake/inline_page.cmake
# Writes OUT, SRC/index.html with each <link rel="stylesheet" href="F"> and
# <script src="F"></script> replaced by F's text inline, so that the page is
# one document that fetches nothing of its own. Every other file of SRC must
# be one of those, and none may close its own element early.
foreach(arg SRC OUT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "inline_page.cmake: -D${arg}= is missing")
  endif()
endforeach()

file(READ "${SRC}/index.html" page)
file(GLOB parts LIST_DIRECTORIES false RELATIVE "${SRC}" "${SRC}/*")
list(REMOVE_ITEM parts index.html)
set(used "")

function(inline_part tag file open close closer)
  if(NOT EXISTS "${SRC}/${file}")
    message(FATAL_ERROR "inline_page.cmake: ${SRC}/index.html names ${file}, which is not there")
  endif()
  file(READ "${SRC}/${file}" text)
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "${closer}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "inline_page.cmake: ${file} holds \"${closer}\", which would end its element early")
  endif()
  string(REPLACE "${tag}" "${open}\n${text}${close}" page "${page}")
  set(page "${page}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[A-Za-z0-9_-]+\\.css\">" sheets "${page}")
foreach(tag IN LISTS sheets)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" file "${tag}")
  inline_part("${tag}" "${file}" "<style>" "</style>" "</style")
  list(APPEND used "${file}")
endforeach()

string(REGEX MATCHALL "<script src=\"[A-Za-z0-9_-]+\\.js\"></script>" scripts "${page}")
foreach(tag IN LISTS scripts)
  string(REGEX REPLACE ".*src=\"([^\"]+)\".*" "\\1" file "${tag}")
  inline_part("${tag}" "${file}" "<script>" "</script>" "</script")
  list(APPEND used "${file}")
endforeach()

# What is left would be fetched from the node, which serves nothing but "/".
# An empty icon keeps the browser from asking for one.
string(REPLACE "<link rel=\"icon\" href=\"data:,\">" "" rest "${page}")
string(REGEX MATCH "<(script|link|img)[^>]*(src|href)=" left "${rest}")
if(left)
  message(FATAL_ERROR "inline_page.cmake: index.html still loads a file: ${left}")
endif()
foreach(file IN LISTS parts)
  list(FIND used "${file}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "inline_page.cmake: ${SRC}/${file} is not named by index.html")
  endif()
endforeach()

file(WRITE "${OUT}" "${page}")
