# The ECU-simulation channel (tidelink/ecusim) is one of the device link's
# channels: its sources are built here, on the DID table and framing of
# tl_ecusim.
target_sources(tl_device PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/../ecusim/ISO15765Process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../ecusim/EcuSimChannel.cpp)
target_link_libraries(tl_device PUBLIC tl_ecusim)
