# The device link creates the ECU-simulation channel (tidelink/ecusim).
target_link_libraries(tl_device PUBLIC tl_ecusim)
