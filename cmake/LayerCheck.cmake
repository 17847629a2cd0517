# Configure-time check that the pass-thru library's includes run one way:
#   0 shared services and the public header (common/, include/)
#   1 wire format (SLIP codec, device message framing, link interface)
#   2 links (serial, socket, MQTT) and the channel router
#   3 transport hub (the rest of transport/)
#   4 device link, channels, ECU simulation
#   5 J2534 API
# A source or header may include only headers of its own layer or below;
# configuring stops on the first include that runs up the layers.
#
# tidelink_layer_of(<path relative to tidelink/> <out>): the layer, or -1
# for files outside the table.
function(tidelink_layer_of path out)
  set(rules
    "common/=0" "include/=0" "j2534.h=0"
    "transport/SlipCodec=1" "transport/MicroADB=1" "transport/HubLink=1" "transport/WireFacts=1"
    "transport/SerialPort=2" "transport/PubSubClient=2" "src/socketclient/=2"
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
      continue()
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
