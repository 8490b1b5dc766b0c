# What `cmake --install` puts where, and the packages `cpack` makes from it:
# on Linux a .tar.gz and a .deb of the server with its man page, README and a
# sample systemd unit; for Windows a .zip of quorvel.exe and the README,
# which is all an operator there needs.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Tovanek)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-client TCP chat relay")
set(CPACK_PACKAGE_DESCRIPTION "Quorvel passes every text one client sends, unchanged, to every \
other connected client, and shows the operator every connect, disconnect, text and sockets \
failure on its console.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(QUORVEL_PACKAGE_CONTACT "Tovanek <tovanek@quorvel.invalid>"
  CACHE STRING "Maintainer named in the .deb")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_CONTACT}")

if(WIN32)
  # The operator copies one folder: the program and how to run it.
  install(TARGETS quorvel RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS quorvel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

  # The page names the version of project(VERSION), filled in at configure
  # time (build/linux/packaging/quorvel.1, for man -l). Debian keeps man pages
  # compressed; -n leaves the time out, so that the same page always gives
  # the same bytes.
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorvel.1.in" "${CMAKE_BINARY_DIR}/packaging/quorvel.1" @ONLY)
  set(manPage "${CMAKE_BINARY_DIR}/packaging/quorvel.1.gz")
  add_custom_command(OUTPUT "${manPage}"
    COMMAND gzip -9 -n -c "${CMAKE_BINARY_DIR}/packaging/quorvel.1" > "${manPage}"
    DEPENDS "${CMAKE_BINARY_DIR}/packaging/quorvel.1"
    COMMENT "Compressing the man page")
  add_custom_target(quorvel_man_page ALL DEPENDS "${manPage}")
  install(FILES "${manPage}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  # A sample only: the address it serves is the operator's to set.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/quorvel.service"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps reads the libraries the server links (libc, libstdc++,
  # libnats...) and names the packages that hold them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
