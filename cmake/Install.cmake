# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix DIR]     (default prefix /opt/tidelink)
#   cpack -G DEB                               (in the build folder: the same tree under /opt/tidelink)
#
# Layout under the prefix:
#   lib/tidelink/        the six pass-thru library files and libgatecalc.so
#   include/tidelink/    j2534.h
#   share/pkgconfig/     tidelink-j2534.pc (the header's compile flags)
#   bin/                 tlreg, tidelink-emulator
#   tools/               flintdesk and mocklane with what they read beside
#                        them: images/off.jpg and APPconfig/basehdr.mf4
# tests/install/install_test.sh installs into a temporary prefix, builds the
# package and compares the two.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/tidelink CACHE PATH "Install prefix" FORCE)
endif()

set(TIDELINK_INSTALL_LIBDIR lib/tidelink)
set(TIDELINK_INSTALL_TOOLDIR tools)

install(TARGETS ${TIDELINK_LIBRARIES} gatecalc
        LIBRARY DESTINATION ${TIDELINK_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/tidelink/include/j2534.h DESTINATION include/tidelink COMPONENT runtime)

# The pkg-config file names the installed header; its prefix is the one the
# tree is installed (or the package unpacked) under. It is made at install
# time in a folder of its own per destination, so that installs running at
# once (cmake --install beside cpack) never share it.
file(WRITE ${CMAKE_BINARY_DIR}/generated/tidelink-j2534.pc.in
"prefix=@TL_PC_PREFIX@
includedir=\${prefix}/include/tidelink
libdir=\${prefix}/${TIDELINK_INSTALL_LIBDIR}

Name: tidelink-j2534
Description: SAE J2534-1 04.04 pass-thru API header of the tidelink library (the library is loaded at run time by its registered FunctionLibrary path)
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
")
install(CODE "
  set(TL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 tl_pc_tag \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(tl_pc \"${CMAKE_BINARY_DIR}/generated/install/\${tl_pc_tag}/tidelink-j2534.pc\")
  configure_file(\"${CMAKE_BINARY_DIR}/generated/tidelink-j2534.pc.in\" \"\${tl_pc}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/pkgconfig\" TYPE FILE FILES \"\${tl_pc}\")
  file(REMOVE_RECURSE \"${CMAKE_BINARY_DIR}/generated/install/\${tl_pc_tag}\")
" COMPONENT runtime)

install(TARGETS tlreg RUNTIME DESTINATION bin COMPONENT runtime)
if(TARGET tidelink-emulator)
  install(TARGETS tidelink-emulator RUNTIME DESTINATION bin COMPONENT runtime)
endif()

# The tools read their images and the MF4 template beside the program.
foreach(tool flintdesk mocklane)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${TIDELINK_INSTALL_TOOLDIR} COMPONENT runtime)
  endif()
endforeach()
if(TARGET flintdesk OR TARGET mocklane)
  install(FILES ${CMAKE_SOURCE_DIR}/flintdesk/images/off.jpg
          DESTINATION ${TIDELINK_INSTALL_TOOLDIR}/images COMPONENT runtime)
endif()
if(TARGET fd_basehdr)
  install(FILES ${TIDELINK_OUTPUT_DIR}/APPconfig/basehdr.mf4
          DESTINATION ${TIDELINK_INSTALL_TOOLDIR}/APPconfig COMPONENT runtime)
endif()

# The Debian package: the same tree under /opt/tidelink.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidelink)
set(CPACK_PACKAGE_VENDOR tidelink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "J2534 pass-thru library of the tidelink adapter, with its tools")
set(CPACK_PACKAGE_CONTACT "tidelink developers <tidelink@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tidelink)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The package's dependencies come from the shared libraries the files use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
