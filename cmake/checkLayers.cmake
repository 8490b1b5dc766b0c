# Fails when an object of the server's code above the platform depends on one
# of the system's socket headers. There every sockets name must be the
# platform's own (platform/sockets.h): a `::send` that compiles against the C
# library would skip what the Linux twin adds (no SIGPIPE, never blocking,
# Winsock's error numbers).
#
#   cmake -DOBJECTS=a.o|b.o -DBUILD_DIR=dir [-DNINJA=ninja] -P checkLayers.cmake
#
# OBJECTS are the objects to check, '|' between them. What each was compiled
# from is read from the compiler's dependency file beside it (obj.d) or, where
# Ninja has taken that in and removed it, from Ninja's dependency log. An
# object with neither has not been built, and fails the check.

set(forbidden "(^|/)(sys/socket\\.h|netinet/[^/]+|arpa/inet\\.h|netdb\\.h|sys/ioctl\\.h|winsock2\\.h|ws2tcpip\\.h)$")

string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "checkLayers: no objects given")
endif()

# The object's dependencies, one path per list element; empty when none are known.
function(dependenciesOf object out)
  if(EXISTS "${object}.d")
    file(READ "${object}.d" text)
    string(REPLACE "\\\n" " " text "${text}")
    string(REGEX REPLACE "^[^:]*: *" "" text "${text}")
    string(REGEX REPLACE "[ \t\n]+" ";" found "${text}")
  elseif(NINJA)
    file(RELATIVE_PATH target "${BUILD_DIR}" "${object}")
    execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t deps "${target}"
      OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT text MATCHES "\\(VALID\\)")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    string(REGEX MATCHALL "\n    [^\n]+" lines "${text}")
    string(REGEX REPLACE "\n    " "" found "${lines}")
  endif()
  list(FILTER found EXCLUDE REGEX "^$")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(object IN LISTS objects)
  dependenciesOf("${object}" dependencies)
  if(NOT dependencies)
    string(APPEND failures "  ${object}: no dependency record, or a stale one (build it first)\n")
    continue()
  endif()
  # The first dependency is the source itself.
  list(GET dependencies 0 source)
  set(seen "${dependencies}")
  list(FILTER seen INCLUDE REGEX "${forbidden}")
  if(seen)
    list(JOIN seen ", " headers)
    string(APPEND failures "  ${source} sees ${headers}\n")
  endif()
endforeach()

list(LENGTH objects count)
if(failures)
  message(FATAL_ERROR "The server's code above platform/ must not see the system's socket headers "
    "(only platform/posix/*.cpp includes them):\n${failures}")
endif()
message(STATUS "${count} objects above platform/ see none of the system's socket headers")
