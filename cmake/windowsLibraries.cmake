# The Windows build links OpenSSL and the NATS C client statically, as
# scripts/windows-libraries.sh builds them from Debian's source packages
# into one prefix (include/, lib/): scripts/build.sh passes the prefix of
# its build root, the windows preset names the one under build/. The find
# modules look there first, through the toolchain's root path.
set(QUORVEL_WINDOWS_LIBRARIES "" CACHE PATH
  "Where scripts/windows-libraries.sh put OpenSSL and the NATS C client for MinGW (its --prefix)")
# Where the prefix is the script's own place under a build root (the
# windows preset's), a configure that finds it empty builds the libraries
# there, so that the packaging workflow works on a fresh machine too.
if(NOT EXISTS "${QUORVEL_WINDOWS_LIBRARIES}/versions" AND QUORVEL_WINDOWS_LIBRARIES MATCHES "^(.+)/windows-libraries/prefix/?$")
  message(STATUS "Windows libraries: none in ${QUORVEL_WINDOWS_LIBRARIES}; building them (scripts/windows-libraries.sh)")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "QUORVEL_BUILD_ROOT=${CMAKE_MATCH_1}"
      "${PROJECT_SOURCE_DIR}/scripts/windows-libraries.sh"
    RESULT_VARIABLE windowsLibrariesBuilt)
  if(NOT windowsLibrariesBuilt EQUAL 0)
    message(FATAL_ERROR "scripts/windows-libraries.sh failed (${windowsLibrariesBuilt}): see its lines above")
  endif()
endif()
if(NOT EXISTS "${QUORVEL_WINDOWS_LIBRARIES}/versions")
  message(FATAL_ERROR "The Windows build needs OpenSSL and the NATS C client built for MinGW, and "
    "QUORVEL_WINDOWS_LIBRARIES ('${QUORVEL_WINDOWS_LIBRARIES}') holds none. Build them with "
    "scripts/windows-libraries.sh (scripts/build.sh windows runs it and passes their place), or give "
    "-DQUORVEL_WINDOWS_LIBRARIES=\"$(scripts/windows-libraries.sh --prefix)\".")
endif()
file(STRINGS "${QUORVEL_WINDOWS_LIBRARIES}/versions" windowsLibraryVersions REGEX "^(openssl|nats\\.c) ")
message(STATUS "Windows libraries: ${windowsLibraryVersions} in ${QUORVEL_WINDOWS_LIBRARIES}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${QUORVEL_WINDOWS_LIBRARIES}")
set(OPENSSL_ROOT_DIR "${QUORVEL_WINDOWS_LIBRARIES}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
