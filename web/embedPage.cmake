# Builds the chat page: chat.html with chat.css and chat.js put in its
# @style@ and @script@ places, as a C++ source (chatPageData.cpp, which
# defines the functions of chatPage.h) and as plain files for the unit
# suite to compare with (chatPage.html, chatPage.csp).
#
#   cmake -DSOURCE_DIR=web -DOUTPUT_DIR=build/web -P embedPage.cmake
cmake_minimum_required(VERSION 3.20)

# The page stays small: it is sent whole to every browser that asks.
set(largestPage 20480)

# The base64 of the bytes that hex spells, as a CSP hash source takes them.
function(base64OfHex hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" groupLength)
    math(EXPR shown "${groupLength} / 2 + 1")
    while(groupLength LESS 6)
      string(APPEND group "0")
      math(EXPR groupLength "${groupLength} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    set(index 0)
    foreach(shift 18 12 6 0)
      if(index LESS shown)
        math(EXPR digit "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${digit} 1 character)
        string(APPEND result "${character}")
      else()
        string(APPEND result "=")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The CSP source that admits exactly this inline element's text.
function(hashSource text out)
  string(SHA256 digest "${text}")
  base64OfHex("${digest}" encoded)
  set(${out} "'sha256-${encoded}'" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/chat.html" page)
file(READ "${SOURCE_DIR}/chat.css" style)
file(READ "${SOURCE_DIR}/chat.js" script)
foreach(place @style@ @script@)
  string(FIND "${page}" "${place}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "embedPage: chat.html has no ${place}")
  endif()
endforeach()
string(REPLACE "@style@" "${style}" page "${page}")
string(REPLACE "@script@" "${script}" page "${page}")

hashSource("${style}" styleSource)
hashSource("${script}" scriptSource)
set(policy "default-src 'none'; script-src ${scriptSource}; style-src ${styleSource}; connect-src 'self'; ")
string(APPEND policy "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

file(WRITE "${OUTPUT_DIR}/chatPage.html.new" "${page}")
file(SIZE "${OUTPUT_DIR}/chatPage.html.new" pageSize)
if(pageSize GREATER largestPage)
  message(FATAL_ERROR "embedPage: the chat page has ${pageSize} bytes, more than ${largestPage}")
endif()
file(READ "${OUTPUT_DIR}/chatPage.html.new" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REPEAT "0x..," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT_DIR}/chatPageData.cpp.new" "// Made by web/embedPage.cmake from web/chat.html, chat.css and chat.js.
#include \"web/chatPage.h\"

namespace quorvel {
namespace {

const unsigned char pageBytes[] = {
    ${bytes}
};

}  // namespace

std::string_view chatPage() {
    return {reinterpret_cast<const char*>(pageBytes), sizeof pageBytes};
}

std::string_view chatPageContentType() {
    return \"text/html; charset=utf-8\";
}

std::string_view chatPageSecurityPolicy() {
    return \"${policy}\";
}

}  // namespace quorvel
")
file(WRITE "${OUTPUT_DIR}/chatPage.csp.new" "${policy}")
foreach(name chatPage.html chatPage.csp chatPageData.cpp)
  file(RENAME "${OUTPUT_DIR}/${name}.new" "${OUTPUT_DIR}/${name}")
endforeach()
