# Configures a small tidelink/ tree per case with the project's layer check
# and looks for the check's verdict in the output. Run with
#   cmake -DLAYER_CHECK=<cmake/LayerCheck.cmake> -DWORK=<folder> -P LayerCheckTest.cmake
set(failures 0)

# run_case(<name> <expected text> <libraries> [<file> <text>]...): the tree
# holds a common source, a wire source and header, a hub source, and the
# extra files given; <libraries> is the CMake code of tidelink/CMakeLists.txt
# that defines the libraries ("passed" expects the checks to pass).
function(run_case name expect libraries)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/tidelink/common/Util.h "#pragma once\n")
  file(WRITE ${dir}/tidelink/common/Util.cpp "#include \"common/Util.h\"\n")
  file(WRITE ${dir}/tidelink/transport/SlipCodec.h "#include \"common/Util.h\"\n")
  file(WRITE ${dir}/tidelink/transport/SlipCodec.cpp "#include \"transport/SlipCodec.h\"\n")
  file(WRITE ${dir}/tidelink/transport/USBTin.cpp "#include \"transport/SlipCodec.h\"\n")
  set(extra ${ARGN})
  while(extra)
    list(POP_FRONT extra path text)
    file(WRITE ${dir}/tidelink/${path} "${text}\n")
  endwhile()
  file(WRITE ${dir}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.16)\nproject(layer_fixture LANGUAGES NONE)\n"
       "include(${LAYER_CHECK})\nadd_subdirectory(tidelink)\n")
  file(WRITE ${dir}/tidelink/CMakeLists.txt
       "${libraries}\n"
       "tidelink_check_layers(\${CMAKE_CURRENT_SOURCE_DIR})\n"
       "tidelink_check_libraries(\${CMAKE_CURRENT_SOURCE_DIR})\n"
       "message(STATUS \"layer checks passed\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${dir} -B ${dir}/build
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " all "${all}")
  if(expect STREQUAL "passed")
    set(ok FALSE)
    if(all MATCHES "layer checks passed" AND NOT all MATCHES "Layer check:")
      set(ok TRUE)
    endif()
  else()
    string(FIND "${all}" "${expect}" at)
    set(ok FALSE)
    if(at GREATER -1 AND NOT all MATCHES "layer checks passed")
      set(ok TRUE)
    endif()
  endif()
  if(ok)
    message(STATUS "ok: ${name}")
  else()
    message(STATUS "FAILED: ${name}: expected \"${expect}\", got:\n${all}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

set(agree [[
add_library(tl_common STATIC common/Util.cpp)
add_library(tl_wire STATIC transport/SlipCodec.cpp)
add_library(tl_transport STATIC transport/USBTin.cpp)
]])

run_case(lists_agree "passed" "${agree}")
run_case(header_of_a_lower_layer "passed" "${agree}" transport/USBTin.h "#include \"transport/SlipCodec.h\"")
run_case(source_in_the_library_of_another_layer
         "is layer 3 in cmake/LayerCheck.cmake but built into tl_wire (layer 1)"
         [[
add_library(tl_common STATIC common/Util.cpp)
add_library(tl_wire STATIC transport/SlipCodec.cpp transport/USBTin.cpp)
]])
run_case(lower_source_in_a_higher_library
         "is layer 0 in cmake/LayerCheck.cmake but built into tl_transport (layer 3)"
         [[
add_library(tl_wire STATIC transport/SlipCodec.cpp)
add_library(tl_transport STATIC transport/USBTin.cpp common/Util.cpp)
]])
run_case(source_in_a_folder_outside_the_table "tidelink/udp/UdpLink.cpp is in no layer"
         "${agree}" udp/UdpLink.cpp "")
run_case(header_outside_the_table "tidelink/udp/UdpLink.h is in no layer"
         "${agree}" udp/UdpLink.h "#pragma once")
run_case(library_outside_the_table "library tl_udp is in no layer"
         "${agree}add_library(tl_udp STATIC transport/SlipCodec.cpp)")
run_case(include_running_up "includes must not run up the layers"
         "${agree}" common/Util.h "#include \"transport/USBTin.h\"" transport/USBTin.h "")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer-check case(s) failed")
endif()
