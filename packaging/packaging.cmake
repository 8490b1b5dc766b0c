# What `cmake --install` puts where, and the packages `cpack` makes from it:
# on Linux a .tar.gz and a .deb of the server with its man page, the user's
# guide (README.md), CHANGELOG.md, the licence, the Debian changelog and the
# systemd unit; for Windows a .zip of quorvel.exe, the guide, CHANGELOG.md,
# the man page as its roff source (Windows has no man) and the licences (its
# own, and those of the OpenSSL and NATS C client linked into it), which is
# all an operator there needs. The design notes of docs/ are not shipped.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Tovanek)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-client TCP chat relay")
# Lines of at most 80 characters, as a .deb's description is shown.
set(CPACK_PACKAGE_DESCRIPTION "Quorvel passes every text one client sends, unchanged, to every other
connected client, and shows the operator every connect, disconnect, text
and sockets failure on its console.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(QUORVEL_PACKAGE_CONTACT "Tovanek <tovanek@quorvel.invalid>"
  CACHE STRING "Maintainer named in the .deb")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_CONTACT}")

# The page names the version of project(VERSION), filled in at configure
# time (build/linux/packaging/quorvel.1, for man -l).
configure_file("${PROJECT_SOURCE_DIR}/packaging/quorvel.1.in" "${CMAKE_BINARY_DIR}/packaging/quorvel.1" @ONLY)
set(userDocs "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md")

if(WIN32)
  # The operator copies one folder: the program and how to run it.
  install(TARGETS quorvel RUNTIME DESTINATION .)
  install(FILES ${userDocs} "${CMAKE_BINARY_DIR}/packaging/quorvel.1" DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt)
  # The licences of the OpenSSL and NATS C client linked into it.
  install(FILES "${QUORVEL_WINDOWS_LIBRARIES}/share/licenses/OpenSSL-LICENSE.txt"
    "${QUORVEL_WINDOWS_LIBRARIES}/share/licenses/NATS-C-LICENSE.txt" DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS quorvel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

  # Debian keeps man pages compressed; -n leaves the time out, so that the
  # same page always gives the same bytes.
  set(manPage "${CMAKE_BINARY_DIR}/packaging/quorvel.1.gz")
  add_custom_command(OUTPUT "${manPage}"
    COMMAND gzip -9 -n -c "${CMAKE_BINARY_DIR}/packaging/quorvel.1" > "${manPage}"
    DEPENDS "${CMAKE_BINARY_DIR}/packaging/quorvel.1"
    COMMENT "Compressing the man page")
  add_custom_target(quorvel_man_page ALL DEPENDS "${manPage}")
  install(FILES "${manPage}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  install(FILES ${userDocs} DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  # The licence in Debian's machine-readable form (DEP-5), made from LICENSE:
  # its text, each line indented, a blank line as " .".
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" licenceText "${licence}")
  string(REGEX REPLACE "\n+$" "" licenceText "${licenceText}")
  string(REPLACE "\n\n" "\n.\n" licenceText "${licenceText}")
  string(REPLACE "\n" "\n " licenceText " ${licenceText}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in" "${CMAKE_BINARY_DIR}/packaging/copyright" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  # The changelog in Debian's form for a native package, compressed as
  # Debian keeps it. Its newest entry must be this version.
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" newestEntry LIMIT_COUNT 1)
  if(NOT newestEntry MATCHES "^quorvel \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog begins with '${newestEntry}': add an entry for "
      "${PROJECT_VERSION}, the version of project(VERSION)")
  endif()
  set(changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
  add_custom_command(OUTPUT "${changelog}"
    COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${changelog}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    COMMENT "Compressing the changelog")
  add_custom_target(quorvel_changelog ALL DEPENDS "${changelog}")
  install(FILES "${changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  # The systemd unit, installed disabled: no maintainer script enables or
  # starts it; and its options, /etc/default/quorvel, every line a comment.
  # Debian's place for a package's units is /lib/systemd/system, outside
  # /usr, so a prefix of /usr (the .deb's) puts them under / ; any other
  # prefix (the .tar.gz's, /usr/local) puts them in lib/systemd/system and
  # etc/default under the prefix.
  install(CODE "
    set(systemRoot \"\${CMAKE_INSTALL_PREFIX}\")
    if(CMAKE_INSTALL_PREFIX MATCHES \"^(.*)/usr/?$\")
      set(systemRoot \"\${CMAKE_MATCH_1}\")
    endif()
    file(INSTALL DESTINATION \"\${systemRoot}/lib/systemd/system\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${PROJECT_SOURCE_DIR}/packaging/quorvel.service\")
    file(INSTALL DESTINATION \"\${systemRoot}/etc/default\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${PROJECT_SOURCE_DIR}/packaging/quorvel.default\" RENAME quorvel)
  ")

  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps reads the libraries the server links (libc, libstdc++,
  # libnats...) and names the packages that hold them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The operator's edits of the options survive an upgrade: dpkg asks before
  # replacing a changed conffile.
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "/etc/default/quorvel\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
