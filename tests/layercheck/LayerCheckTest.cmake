# Configures a small tidelink/ tree per case with the project's layer check
# and looks for the check's verdict in the output. Run with
#   cmake -DLAYER_CHECK=<cmake/LayerCheck.cmake> -DWORK=<folder> -P LayerCheckTest.cmake
set(failures 0)

# run_case(<name> <expected text> <libraries> [<file> <text>]...): the tree
# holds a common source, a wire source and header (transport/wire/), a hub
# source (transport/hub/), and the extra files given; <libraries> is the
# CMake code of tidelink/CMakeLists.txt that defines the libraries ("passed"
# expects the checks to pass). The checks write the folder graph to
# build/graph.dot.
function(run_case name expect libraries)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/tidelink/common/Util.h "#pragma once\n")
  file(WRITE ${dir}/tidelink/common/Util.cpp "#include \"common/Util.h\"\n")
  file(WRITE ${dir}/tidelink/transport/wire/SlipCodec.h "#include \"common/Util.h\"\n")
  file(WRITE ${dir}/tidelink/transport/wire/SlipCodec.cpp "#include \"transport/wire/SlipCodec.h\"\n")
  file(WRITE ${dir}/tidelink/transport/hub/USBTin.cpp "#include \"transport/wire/SlipCodec.h\"\n")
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
       "tidelink_check_layers(\${CMAKE_CURRENT_SOURCE_DIR} \${PROJECT_BINARY_DIR}/graph.dot)\n"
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
add_library(tl_wire STATIC transport/wire/SlipCodec.cpp)
add_library(tl_transport STATIC transport/hub/USBTin.cpp)
]])

run_case(lists_agree "passed" "${agree}")
run_case(header_of_a_lower_layer "passed" "${agree}" transport/hub/USBTin.h "#include \"transport/wire/SlipCodec.h\"")
run_case(source_in_the_library_of_another_layer
         "is layer 3 in cmake/LayerCheck.cmake but built into tl_wire (layer 1)"
         [[
add_library(tl_common STATIC common/Util.cpp)
add_library(tl_wire STATIC transport/wire/SlipCodec.cpp transport/hub/USBTin.cpp)
]])
run_case(lower_source_in_a_higher_library
         "is layer 0 in cmake/LayerCheck.cmake but built into tl_transport (layer 3)"
         [[
add_library(tl_wire STATIC transport/wire/SlipCodec.cpp)
add_library(tl_transport STATIC transport/hub/USBTin.cpp common/Util.cpp)
]])
run_case(source_in_a_folder_outside_the_table "tidelink/udp/UdpLink.cpp is in no layer"
         "${agree}" udp/UdpLink.cpp "")
run_case(header_outside_the_table "tidelink/udp/UdpLink.h is in no layer"
         "${agree}" udp/UdpLink.h "#pragma once")
run_case(library_outside_the_table "library tl_udp is in no layer"
         "${agree}add_library(tl_udp STATIC transport/wire/SlipCodec.cpp)")
run_case(include_running_up "includes must not run up the layers"
         "${agree}" common/Util.h "#include \"transport/hub/USBTin.h\"" transport/hub/USBTin.h "")

# The new shape: one library per folder, a folder the table names.
run_case(source_beside_the_layer_folders "tidelink/transport/UdpLink.cpp is in no layer"
         "${agree}" transport/UdpLink.cpp "")
run_case(source_built_into_no_library "tidelink/transport/hub/UdpLink.cpp is built into no library"
         "${agree}" transport/hub/UdpLink.cpp "#include \"transport/wire/SlipCodec.h\"")
run_case(library_built_of_another_folder_of_its_layer
         "lies in tidelink/ecusim/channel/, the folder of tl_ecusim_channel, but is built into tl_device"
         "${agree}add_library(tl_device STATIC device/Dev.cpp ecusim/channel/Responder.cpp)"
         device/Dev.cpp "" ecusim/channel/Responder.cpp "")
run_case(include_loop_of_two_folders "include loop between the folders device, ecusim/channel"
         "${agree}" device/Dev.h "#include \"ecusim/channel/Responder.h\""
         ecusim/channel/Responder.h "#include \"device/Dev.h\"")
run_case(include_loop_around_a_ring "include loop between the folders device, ecusim, ecusim/channel"
         "${agree}" device/Dev.h "#include \"ecusim/channel/Responder.h\""
         ecusim/channel/Responder.h "#include \"ecusim/Sim.h\""
         ecusim/Sim.h "#include \"device/Dev.h\"")
run_case(layer_below_without_loop "passed"
         "${agree}" device/Dev.h "#include \"transport/hub/USBTin.h\""
         ecusim/channel/Responder.h "#include \"device/Dev.h\"\n#include \"ecusim/Sim.h\""
         ecusim/Sim.h "#include \"common/Util.h\"" transport/hub/USBTin.h "#include \"common/Util.h\"")

# The graph the checks write: one arrow per pair of folders, downwards.
file(READ ${WORK}/layer_below_without_loop/build/graph.dot graph)
foreach(arrow "\"ecusim/channel\" -> \"device\"" "\"ecusim/channel\" -> \"ecusim\""
              "\"device\" -> \"transport/hub\"" "\"transport/hub\" -> \"transport/wire\""
              "\"transport/wire\" -> \"common\"")
  string(FIND "${graph}" "${arrow}" at)
  if(at LESS 0)
    message(STATUS "FAILED: graph: no arrow ${arrow} in:\n${graph}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(arrow "\"device\" -> \"ecusim" "\"common\" -> ")
  string(FIND "${graph}" "${arrow}" at)
  if(at GREATER -1)
    message(STATUS "FAILED: graph: unexpected arrow ${arrow} in:\n${graph}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer-check case(s) failed")
endif()
