# Generates the C++ source that embeds the web UI's build: every file under DIR, as a byte
# array, with its path from DIR ("/index.html"). Run as: cmake -DDIR=<folder> -DOUT=<file> -P.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(rel ${files})
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(REPLACE "\\" "\\\\" quoted "${rel}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND entries "    {\"/${quoted}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the web UI's build folder by src/desktop/embed_web.cmake; not edited by hand.
#include \"desktop/web_assets.h\"

namespace desktop {
namespace {

${arrays}
const WebAsset kAssets[] = {
${entries}    {{}, {}},
};

}  // namespace

std::span<const WebAsset> web_assets() { return {kAssets, std::size(kAssets) - 1}; }

}  // namespace desktop
")
# Only a changed text is written, so an unchanged build is not compiled again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
