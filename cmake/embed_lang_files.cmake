# Writes OUTPUT, a C++ source that holds every *.lang file of LANG_DIR as bytes in the program and
# lists them, sorted by file name, through orvalesta::builtin_lang_files().
# Run as: cmake -DLANG_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_lang_files.cmake

file(GLOB lang_files LIST_DIRECTORIES false RELATIVE "${LANG_DIR}" "${LANG_DIR}/*.lang")
list(SORT lang_files)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS lang_files)
  file(READ "${LANG_DIR}/${name}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as a hex escape, sixteen to a line; each escape ends at the next backslash or quote,
  # so no following character can extend it.
  set(literal "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${bytes}" ${offset} 32 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND literal "\n    \"${chunk}\"")
    math(EXPR offset "${offset} + 32")
  endwhile()
  if(literal STREQUAL "")
    set(literal " \"\"")
  endif()
  string(APPEND arrays "constexpr char kLangFile${index}[] =${literal};\n")
  string(APPEND entries "      LangFile{\"${name}\", std::string_view(kLangFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from the files in lang/ at build time; edit those instead.
#include <array>
#include <string_view>

#include \"lang_manager/lang_manager.h\"

namespace orvalesta {
namespace {

${arrays}
}  // namespace

std::span<const LangFile> builtin_lang_files() {
  static constexpr std::array<LangFile, ${index}> files{
${entries}  };
  return files;
}

}  // namespace orvalesta
")

# Rewriting an unchanged file would rebuild the core library for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${source}" @ONLY)
