# Configure-time check that the pass-thru library's includes run one way:
#   0 shared services and the public header (common/, include/)
#   1 wire format (SLIP codec, device message framing, link interface and
#     the bounds of the links' queues)
#   2 links (serial, socket, MQTT) and the channel router
#   3 transport hub (the rest of transport/)
#   4 device link, channels, ECU simulation
#   5 J2534 API
# A source or header may include only headers of its own layer or below;
# configuring stops on the first include that runs up the layers, and on a
# source or header that the table does not place.
#
# The table is also the one list that places a source in its library:
# transport/ builds its three libraries from it, and
# tidelink_check_libraries checks every library of tidelink/ against it
# (each source's layer is its library's layer). Adding a source to a folder
# that holds one layer needs nothing more; in a folder of several layers its
# rule goes here, before the folder's own.
#
# tidelink_layer_of(<path relative to tidelink/> <out>): the layer, or -1
# for files outside the table.
function(tidelink_layer_of path out)
  set(rules
    "common/=0" "include/=0" "j2534.h=0"
    "transport/SlipCodec=1" "transport/MicroADB=1" "transport/HubLink=1" "transport/WireFacts=1"
    "transport/LinkQueue=1"
    "transport/SerialPort=2" "transport/PubSubClient=2" "transport/MqttPackets=2"
    "src/socketclient/=2"
    "device/ChannelRouter=2"
    "transport/=3"
    "device/=4" "ecusim/=4" "src/iso_14229_server/=4"
    "api/=5")
  foreach(rule ${rules})
    string(REPLACE "=" ";" pair "${rule}")
    list(GET pair 0 prefix)
    list(GET pair 1 rank)
    string(FIND "${path}" "${prefix}" at)
    if(at EQUAL 0)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

function(tidelink_check_layers root)
  file(GLOB_RECURSE files RELATIVE ${root} CONFIGURE_DEPENDS
       ${root}/*.h ${root}/*.hpp ${root}/*.cpp)
  foreach(file ${files})
    tidelink_layer_of("${file}" rank)
    if(rank LESS 0)
      message(FATAL_ERROR "Layer check: tidelink/${file} is in no layer; give it a rule in "
                          "cmake/LayerCheck.cmake (see ARCHITECTURE.md).")
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
      # A name beside the including file is taken from its folder.
      if(EXISTS ${root}/${dir}/${inc} AND NOT EXISTS ${root}/${inc})
        set(inc "${dir}/${inc}")
      endif()
      tidelink_layer_of("${inc}" incRank)
      if(incRank GREATER rank)
        message(FATAL_ERROR "Layer check: tidelink/${file} (layer ${rank}) includes "
                            "\"${inc}\" (layer ${incRank}); includes must not run up the layers "
                            "(see ARCHITECTURE.md).")
      endif()
    endforeach()
  endforeach()
endfunction()

# The libraries built from tidelink/ and their layers; the six library files
# (shared libraries) are the API's.
set(TIDELINK_LIBRARY_LAYERS
  "tl_common=0" "tl_wire=1" "tl_links=2" "tl_socketclient=2" "tl_router=2" "tl_transport=3"
  "tl_device=4" "tl_ecusim=4" "tl_iso14229_server=4" "tl_api=5")

# tidelink_library_layer(<target> <out>): the library's layer, or -1 for a
# library outside the table.
function(tidelink_library_layer target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(${out} 5 PARENT_SCOPE)
    return()
  endif()
  foreach(rule ${TIDELINK_LIBRARY_LAYERS})
    string(REPLACE "=" ";" pair "${rule}")
    list(GET pair 0 name)
    list(GET pair 1 rank)
    if(name STREQUAL target)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} -1 PARENT_SCOPE)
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

# Configure-time check of the CMake source lists against the layer table:
# every library built in root is in the library table, and each of its
# sources is in the layer table with the library's layer.
function(tidelink_check_libraries root)
  tidelink_targets_of(${root} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      continue()
    endif()
    tidelink_library_layer(${target} libRank)
    if(libRank LESS 0)
      message(FATAL_ERROR "Layer check: library ${target} is in no layer; add it to "
                          "TIDELINK_LIBRARY_LAYERS in cmake/LayerCheck.cmake.")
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
      tidelink_layer_of("${rel}" rank)
      if(rank LESS 0)
        message(FATAL_ERROR "Layer check: tidelink/${rel} (built into ${target}) is in no layer; "
                            "give it a rule in cmake/LayerCheck.cmake.")
      endif()
      if(NOT rank EQUAL libRank)
        message(FATAL_ERROR "Layer check: tidelink/${rel} is layer ${rank} in cmake/LayerCheck.cmake "
                            "but built into ${target} (layer ${libRank}); the layer table and the "
                            "source lists must agree.")
      endif()
    endforeach()
  endforeach()
endfunction()
