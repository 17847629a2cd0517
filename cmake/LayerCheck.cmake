# The layers of the pass-thru library (tidelink/), by folder. Each row is
# one folder, the one library built from it and that library's layer:
#   0 shared services and the public header (common/, include/)
#   1 wire format (SLIP codec, device message framing, link interface, the
#     bounds of the links' queues)
#   2 links (serial, MQTT, socket) and the channel router
#   3 transport hub
#   4 device link and channels, ECU simulation, UDS server
#   5 J2534 API
# A folder's sources are its own library's (each folder's CMakeLists.txt
# globs its *.cpp, not those of its subfolders), so a new source or header
# needs no rule; a new folder needs a row here. tidelink/CMakeLists.txt adds
# the folders of this table, in its order.
#
# Configuring stops on:
#   - a source or header in a folder the table does not hold;
#   - an include that runs up the layers;
#   - a loop in the include graph drawn by folder (folders of one layer
#     included each other, directly or around a ring);
#   - a library that is not its folder's (or, for the six library files, not
#     built of the API's folder), and a source no library builds.
# Test: tests/layercheck/. The graph: cmake -P cmake/IncludeGraph.cmake.

# Rows "<folder>/=<library>=<layer>"; "-" for a folder of headers only.
set(TIDELINK_LAYER_TABLE
  "common/=tl_common=0"
  "include/=-=0"
  "transport/wire/=tl_wire=1"
  "transport/links/=tl_links=2"
  "src/socketclient/=tl_socketclient=2"
  "device/router/=tl_router=2"
  "transport/hub/=tl_transport=3"
  "device/=tl_device=4"
  "src/iso_14229_server/=tl_iso14229_server=4"
  "ecusim/=tl_ecusim=4"
  "ecusim/channel/=tl_ecusim_channel=4"
  "api/=tl_api=5")

# tidelink_folder_row(<path relative to tidelink/> <folder out> <library out>
# <layer out>): the row of the folder the file lies in (its own folder, not
# a parent's); folder "" and layer -1 when the table has none.
function(tidelink_folder_row path folderOut libOut layerOut)
  get_filename_component(dir "${path}" DIRECTORY)
  set(${folderOut} "" PARENT_SCOPE)
  set(${libOut} "" PARENT_SCOPE)
  set(${layerOut} -1 PARENT_SCOPE)
  foreach(row ${TIDELINK_LAYER_TABLE})
    string(REPLACE "=" ";" fields "${row}")
    list(GET fields 0 folder)
    if("${dir}/" STREQUAL folder)
      list(GET fields 1 lib)
      list(GET fields 2 layer)
      set(${folderOut} "${folder}" PARENT_SCOPE)
      set(${libOut} "${lib}" PARENT_SCOPE)
      set(${layerOut} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# tidelink_folders(<out>): the folders of the table that build a library.
function(tidelink_folders out)
  set(folders)
  foreach(row ${TIDELINK_LAYER_TABLE})
    string(REPLACE "=" ";" fields "${row}")
    list(GET fields 0 folder)
    list(GET fields 1 lib)
    if(NOT lib STREQUAL "-")
      string(REGEX REPLACE "/$" "" folder "${folder}")
      list(APPEND folders ${folder})
    endif()
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# tidelink_resolve_include(<root> <including file> <include text> <out>): the
# included file relative to root (a name beside the including file, a path
# from the tidelink/ root, or a name in include/), or "" for a file outside
# tidelink/.
function(tidelink_resolve_include root file inc out)
  get_filename_component(dir "${file}" DIRECTORY)
  if(NOT dir STREQUAL "" AND EXISTS ${root}/${dir}/${inc})
    set(${out} "${dir}/${inc}" PARENT_SCOPE)
  elseif(EXISTS ${root}/${inc})
    set(${out} "${inc}" PARENT_SCOPE)
  elseif(EXISTS ${root}/include/${inc})
    set(${out} "include/${inc}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# tidelink_include_edges(<root> <out>): the include graph by folder, as a
# list of "<from folder>><to folder>" (each once, self-includes left out),
# after checking every file's folder and every include's direction.
function(tidelink_include_edges root out)
  set(reconfigure CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(reconfigure)  # cmake -P (cmake/IncludeGraph.cmake)
  endif()
  file(GLOB_RECURSE files RELATIVE ${root} ${reconfigure}
       ${root}/*.h ${root}/*.hpp ${root}/*.cpp)
  list(SORT files)
  set(edges)
  foreach(file ${files})
    tidelink_folder_row("${file}" from lib rank)
    if(rank LESS 0)
      get_filename_component(dir "${file}" DIRECTORY)
      message(FATAL_ERROR "Layer check: tidelink/${file} is in no layer: its folder "
                          "tidelink/${dir}/ has no row in cmake/LayerCheck.cmake (see ARCHITECTURE.md).")
    endif()
    file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
      tidelink_resolve_include(${root} "${file}" "${inc}" target)
      if(target STREQUAL "")
        continue()  # outside tidelink/ (platform/, ...)
      endif()
      tidelink_folder_row("${target}" to toLib incRank)
      if(incRank GREATER rank)
        message(FATAL_ERROR "Layer check: tidelink/${file} (layer ${rank}) includes "
                            "\"${inc}\" (layer ${incRank}); includes must not run up the layers "
                            "(see ARCHITECTURE.md).")
      endif()
      if(NOT to STREQUAL "" AND NOT to STREQUAL from)
        string(REGEX REPLACE "/$" "" a "${from}")
        string(REGEX REPLACE "/$" "" b "${to}")
        list(APPEND edges "${a}>${b}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES edges)
  set(${out} ${edges} PARENT_SCOPE)
endfunction()

# tidelink_include_loop(<edges> <out>): the folders on or behind a loop of
# the graph ("" when there is none). Folders with no outgoing arrow are
# taken away until none is left; what stays holds a loop.
function(tidelink_include_loop edges out)
  set(left ${edges})
  set(nodes)
  foreach(edge ${left})
    string(REPLACE ">" ";" pair "${edge}")
    list(APPEND nodes ${pair})
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(node ${nodes})
      set(hasOut FALSE)
      foreach(edge ${left})
        if(edge MATCHES "^${node}>")
          set(hasOut TRUE)
          break()
        endif()
      endforeach()
      if(NOT hasOut)
        list(REMOVE_ITEM nodes ${node})
        set(keep)
        foreach(edge ${left})
          if(NOT edge MATCHES ">${node}$")
            list(APPEND keep ${edge})
          endif()
        endforeach()
        set(left ${keep})
        set(changed TRUE)
      endif()
    endforeach()
  endwhile()
  list(SORT nodes)
  set(${out} "${nodes}" PARENT_SCOPE)
endfunction()

# tidelink_include_graph_text(<edges> <out>): the graph as dot text, each
# folder with its layer.
function(tidelink_include_graph_text edges out)
  set(text "digraph tidelink_includes {\n  rankdir=BT;\n")
  foreach(row ${TIDELINK_LAYER_TABLE})
    string(REPLACE "=" ";" fields "${row}")
    list(GET fields 0 folder)
    list(GET fields 2 layer)
    string(REGEX REPLACE "/$" "" folder "${folder}")
    string(APPEND text "  \"${folder}\" [label=\"${folder} (${layer})\"];\n")
  endforeach()
  foreach(edge ${edges})
    string(REPLACE ">" "\" -> \"" arrow "${edge}")
    string(APPEND text "  \"${arrow}\";\n")
  endforeach()
  string(APPEND text "}\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# tidelink_check_layers(<root> [<dot file>]): the folder and include checks
# and the loop check; writes the graph to the dot file when one is given.
function(tidelink_check_layers root)
  tidelink_include_edges(${root} edges)
  tidelink_include_loop("${edges}" loop)
  if(NOT loop STREQUAL "")
    string(REPLACE ";" ", " loop "${loop}")
    message(FATAL_ERROR "Layer check: include loop between the folders ${loop} of tidelink/; "
                        "drawn by folder, includes must not come back (see ARCHITECTURE.md).")
  endif()
  if(ARGC GREATER 1)
    tidelink_include_graph_text("${edges}" text)
    file(WRITE ${ARGV1} "${text}")
  endif()
endfunction()

# tidelink_targets_of(<directory> <out>): the targets defined in the
# directory and below it.
function(tidelink_targets_of dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tidelink_targets_of(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tidelink_library_layer(<target> <out>): the library's layer, or -1 for a
# library outside the table; the six library files (shared libraries) are
# the API's.
function(tidelink_library_layer target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(${out} 5 PARENT_SCOPE)
    return()
  endif()
  foreach(row ${TIDELINK_LAYER_TABLE})
    string(REPLACE "=" ";" fields "${row}")
    list(GET fields 1 name)
    list(GET fields 2 layer)
    if(name STREQUAL target)
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Configure-time check of the CMake source lists against the table: every
# library built in root has a row; each of its sources lies in its folder
# (the six library files: in a folder of their layer); every source of root
# is built into a library.
function(tidelink_check_libraries root)
  tidelink_targets_of(${root} targets)
  set(built)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      continue()
    endif()
    tidelink_library_layer(${target} libRank)
    if(libRank LESS 0)
      message(FATAL_ERROR "Layer check: library ${target} is in no layer; give its folder a row "
                          "in cmake/LayerCheck.cmake.")
    endif()
    get_target_property(sourceDir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(source MATCHES "^\\$<")
        continue()  # objects of another library, checked there
      endif()
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR ${sourceDir})
      file(RELATIVE_PATH rel ${root} ${path})
      if(rel MATCHES "^\\.\\./")
        message(FATAL_ERROR "Layer check: library ${target} builds ${path}, outside tidelink/.")
      endif()
      list(APPEND built "${rel}")
      tidelink_folder_row("${rel}" folder lib rank)
      if(rank LESS 0)
        message(FATAL_ERROR "Layer check: tidelink/${rel} (built into ${target}) is in no layer; "
                            "its folder needs a row in cmake/LayerCheck.cmake.")
      endif()
      if(NOT rank EQUAL libRank)
        message(FATAL_ERROR "Layer check: tidelink/${rel} is layer ${rank} in cmake/LayerCheck.cmake "
                            "but built into ${target} (layer ${libRank}); the layer table and the "
                            "source lists must agree.")
      endif()
      if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT lib STREQUAL target)
        message(FATAL_ERROR "Layer check: tidelink/${rel} lies in tidelink/${folder}, the folder of "
                            "${lib}, but is built into ${target}; a library is built of its own "
                            "folder only (cmake/LayerCheck.cmake).")
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE all RELATIVE ${root} ${root}/*.cpp)
  foreach(source ${all})
    list(FIND built "${source}" at)
    if(at LESS 0)
      message(FATAL_ERROR "Layer check: tidelink/${source} is built into no library; a folder's "
                          "CMakeLists.txt builds all of its sources.")
    endif()
  endforeach()
endfunction()
