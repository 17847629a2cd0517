# Every file or folder that a document names in backticks exists, so that a
# move of files leaves no stale path in the contributor's guide.
#
# Run: cmake -DDOC=<file.md> -DROOT=<source tree> [-DOUTPUT=<build output>]
#            -P DocPathsTest.cmake
#
# A backticked name is taken as a path when it consists of path characters
# only and has a '/' or a source file ending (.h .cpp .cmake .md .txt .sh);
# everything else (class names, library names, `a=b` rules, texts with
# blanks, `<placeholders>`, `{a,b}` patterns, absolute paths of the running
# machine) is passed over. A path is found
# when it exists below one of: the source tree, tidelink/ (the library's
# folders are named from there), flintdesk/, an include/ folder of the tree
# (names as they are included), or the build output (files made at build
# time). A '*' in the last part is a pattern; a name without '/' is found
# when a file of that name exists anywhere in the tree.
cmake_minimum_required(VERSION 3.16)

if(NOT DOC OR NOT ROOT)
  message(FATAL_ERROR "DocPathsTest: DOC and ROOT are required")
endif()

file(READ "${DOC}" text)
string(REGEX MATCHALL "`[A-Za-z0-9_./*+-]+`" tokens "${text}")
list(REMOVE_DUPLICATES tokens)

set(bases "${ROOT}" "${ROOT}/tidelink" "${ROOT}/flintdesk")
file(GLOB includeDirs LIST_DIRECTORIES true "${ROOT}/*/include")
list(APPEND bases ${includeDirs})
if(OUTPUT)
  list(APPEND bases "${OUTPUT}")
endif()

set(checked 0)
set(missing "")
foreach(token IN LISTS tokens)
  string(REGEX REPLACE "^`(.*)`$" "\\1" name "${token}")
  set(isPath FALSE)
  if(name MATCHES "/")
    set(isPath TRUE)
  elseif(name MATCHES "\\.(h|cpp|cmake|md|txt|sh)$")
    set(isPath TRUE)
  endif()
  # Absolute names are places on the running machine, not in the tree.
  if(NOT isPath OR NOT name MATCHES "[A-Za-z]" OR name MATCHES "^/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  set(found FALSE)
  if(name MATCHES "/")
    string(REGEX REPLACE "/$" "" rel "${name}")
    foreach(base IN LISTS bases)
      if(rel MATCHES "\\*")
        file(GLOB hits "${base}/${rel}")
        if(hits)
          set(found TRUE)
        endif()
      elseif(EXISTS "${base}/${rel}")
        set(found TRUE)
      endif()
      if(found)
        break()
      endif()
    endforeach()
  else()
    file(GLOB_RECURSE hits "${ROOT}/*/${name}")
    list(FILTER hits EXCLUDE REGEX "^${ROOT}/build")
    if(hits OR EXISTS "${ROOT}/${name}")
      set(found TRUE)
    endif()
  endif()
  if(NOT found)
    list(APPEND missing "${name}")
  endif()
endforeach()

if(missing)
  list(JOIN missing "\n  " lines)
  message(FATAL_ERROR "${DOC} names paths that do not exist:\n  ${lines}")
endif()
message(STATUS "${checked} paths of ${DOC} exist")
