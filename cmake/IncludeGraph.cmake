# Prints the include graph of the pass-thru library drawn by folder (the
# folders of the layer table, cmake/LayerCheck.cmake), after the same checks
# configuring runs: no folder outside the table, no include up the layers,
# no loop.
#   cmake [-DROOT=<tidelink folder>] [-DDOT=<file>] -P cmake/IncludeGraph.cmake
# prints one line per folder ("folder (layer) -> what it includes") and
# writes the graph as dot text to DOT when given.
include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)
if(NOT ROOT)
  get_filename_component(ROOT ${CMAKE_CURRENT_LIST_DIR}/../tidelink ABSOLUTE)
endif()
tidelink_check_layers(${ROOT})
tidelink_include_edges(${ROOT} edges)
foreach(row ${TIDELINK_LAYER_TABLE})
  string(REPLACE "=" ";" fields "${row}")
  list(GET fields 0 folder)
  list(GET fields 2 layer)
  string(REGEX REPLACE "/$" "" folder "${folder}")
  set(targets)
  foreach(edge ${edges})
    if(edge MATCHES "^${folder}>(.*)$")
      list(APPEND targets ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT targets)
  string(REPLACE ";" ", " targets "${targets}")
  message("${folder} (${layer}) -> ${targets}")
endforeach()
if(DOT)
  tidelink_include_graph_text("${edges}" text)
  file(WRITE ${DOT} "${text}")
endif()
message("no include runs up the layers; no loop")
