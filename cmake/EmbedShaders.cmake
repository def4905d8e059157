# cmake -DSHADER_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedShaders.cmake
#
# Writes a C++ file that embeds every <dir>/*.glsl as a raw string literal named after the
# file (renderer_legacy.glsl -> RENDERER_LEGACY_GLSL) and lists them by file stem for the
# shader registry. A line `#include "path"` (path relative to <dir>) is replaced by that
# file's text, recursively, so programs can share common pieces; GLSL ES itself has no
# include directive.
#
# Each included text is framed by #line directives so that compile errors give the file's
# own line numbers: the k-th file included into a program is numbered from k * 10000 + 1 as
# source string k, and after it the including file's numbering resumes. Mesa reports some
# errors under source string 0 whatever the directive said, so the line number alone must
# tell the files apart (GLShader maps it back: file = the directive's comment, own line =
# number modulo 10000). Each directive names its file in a comment.
cmake_minimum_required(VERSION 3.20)

if(NOT SHADER_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedShaders.cmake needs SHADER_DIR and OUTPUT")
endif()

set(_delimiter "glsl_src")
set(_line_stride 10000)  # lines per included file; kIncludeLineStride in gpu/gl_shader.cpp

# Number of line ends in `text`.
function(_count_lines text out_var)
  string(REGEX MATCHALL "\n" ends "${text}")
  list(LENGTH ends count)
  set(${out_var} ${count} PARENT_SCOPE)
endfunction()

# Expands the includes of `text_var`, the text of file `name` that is numbered as source
# string `source` from line `source` * stride + 1.
function(_expand_includes text_var name source depth)
  set(rest "${${text_var}}")
  if(depth GREATER 8)
    message(FATAL_ERROR "GLSL includes nested deeper than 8 levels (a cycle?)")
  endif()
  _count_lines("${rest}" own_lines)
  if(own_lines GREATER_EQUAL ${_line_stride})
    message(FATAL_ERROR "${name} has ${own_lines} lines; included files are numbered in blocks of ${_line_stride}")
  endif()
  math(EXPR base "${source} * ${_line_stride}")
  set(done "")
  set(line 1)  # own number of the first line of `rest`
  while(TRUE)
    string(REGEX MATCH "(^|\n)[ \t]*#include[ \t]+\"([^\"\n]+)\"[ \t]*(\n|$)" found "${rest}")
    if(NOT found)
      break()
    endif()
    set(path "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${SHADER_DIR}/${path}")
      message(FATAL_ERROR "GLSL include not found: ${SHADER_DIR}/${path}")
    endif()
    # The text before the include line, with its own line end.
    string(FIND "${rest}" "${found}" at)
    string(LENGTH "${found}" found_length)
    if(found MATCHES "^\n")
      math(EXPR at "${at} + 1")
      math(EXPR found_length "${found_length} - 1")
    endif()
    string(SUBSTRING "${rest}" 0 ${at} before)
    math(EXPR after_start "${at} + ${found_length}")
    string(SUBSTRING "${rest}" ${after_start} -1 after)
    _count_lines("${before}" before_lines)
    math(EXPR include_line "${line} + ${before_lines}")

    get_property(count GLOBAL PROPERTY _glsl_include_count)
    math(EXPR count "${count} + 1")
    set_property(GLOBAL PROPERTY _glsl_include_count ${count})
    file(READ "${SHADER_DIR}/${path}" included)
    math(EXPR deeper "${depth} + 1")
    _expand_includes(included "${path}" ${count} ${deeper})
    string(REGEX REPLACE "\n$" "" included "${included}")

    math(EXPR included_first "${count} * ${_line_stride} + 1")
    math(EXPR resume "${base} + ${include_line} + 1")
    string(APPEND done "${before}#line ${included_first} ${count} // ${path}\n${included}\n")
    if(found MATCHES "\n$")
      string(APPEND done "#line ${resume} ${source} // ${name}\n")
    endif()
    set(rest "${after}")
    math(EXPR line "${include_line} + 1")
  endwhile()
  set(${text_var} "${done}${rest}" PARENT_SCOPE)
endfunction()

file(GLOB programs "${SHADER_DIR}/*.glsl")
list(SORT programs)

set(body "// Generated from the GLSL files in gpu/shaders by cmake/EmbedShaders.cmake; do not edit.\n")
string(APPEND body "#include \"gpu/shaders.h\"\n\nnamespace {\n\n")
set(table "")
foreach(program ${programs})
  get_filename_component(stem "${program}" NAME_WE)
  string(TOUPPER "${stem}_GLSL" symbol)
  string(MAKE_C_IDENTIFIER "${symbol}" symbol)
  file(READ "${program}" text)
  get_filename_component(file_name "${program}" NAME)
  set_property(GLOBAL PROPERTY _glsl_include_count 0)
  _expand_includes(text "${file_name}" 0 0)
  string(FIND "${text}" ")${_delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${program} contains the raw-string delimiter )${_delimiter}\"")
  endif()
  string(APPEND body "const char ${symbol}[] = R\"${_delimiter}(${text})${_delimiter}\";\n\n")
  string(APPEND table "      {\"${stem}\", std::string_view(${symbol}, sizeof(${symbol}) - 1)},\n")
endforeach()
string(APPEND body "}  // namespace\n\n")
string(APPEND body "const std::vector<halidor::EmbeddedShader>& halidor::embeddedShaders() {\n")
string(APPEND body "  static const std::vector<EmbeddedShader> sources = {\n${table}  };\n  return sources;\n}\n")

# Rewrite only on change, so an unchanged set of programs does not rebuild the library.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL body)
  file(WRITE "${OUTPUT}" "${body}")
endif()
