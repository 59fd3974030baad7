# Fails, naming each offender as "file:line: <header>", when a product source outside platform/
# includes an operating system's header: the rest of the system reaches the OS only through
# platform/, so that another OS needs only another platform layer.
#   cmake -DROOT=<source tree> -P os_headers.cmake
# Product sources are the .cpp, .hpp and .h files in the top-level folders that hold a
# CMakeLists.txt, except platform/, tools/, bench/ and cmake/; tests/ and fuzz/ folders hold
# no product code and are skipped.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

# POSIX, Linux, BSD and Windows system headers.
set(os_headers
  "unistd\\.h" "fcntl\\.h" "poll\\.h" "dlfcn\\.h" "pthread\\.h" "signal\\.h" "spawn\\.h"
  "dirent\\.h" "termios\\.h" "netdb\\.h" "pwd\\.h" "grp\\.h" "sched\\.h" "semaphore\\.h"
  "syslog\\.h" "ifaddrs\\.h" "libgen\\.h" "glob\\.h" "wordexp\\.h" "mqueue\\.h" "utime\\.h"
  "sys/[^>]+" "arpa/[^>]+" "netinet/[^>]+" "linux/[^>]+" "mach/[^>]+"
  "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h" "io\\.h" "direct\\.h" "process\\.h"
  "shlobj\\.h" "wincred\\.h" "bcrypt\\.h")
list(JOIN os_headers "|" alternatives)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*<(${alternatives})>")

file(GLOB top RELATIVE ${ROOT} ${ROOT}/*)
set(folders "")
foreach(folder IN LISTS top)
  if(IS_DIRECTORY ${ROOT}/${folder} AND EXISTS ${ROOT}/${folder}/CMakeLists.txt
     AND NOT folder MATCHES "^(platform|tools|bench|cmake)$")
    list(APPEND folders ${folder})
  endif()
endforeach()

set(offenders "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources RELATIVE ${ROOT}
    ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.h)
  list(SORT sources)
  foreach(source IN LISTS sources)
    if(source MATCHES "(^|/)(tests|fuzz)/")
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "${include_pattern}")
        list(APPEND offenders "${source}:${number}: <${CMAKE_MATCH_1}>")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR
    "operating-system headers outside platform/ (use the platform layer instead):\n  ${listed}")
endif()
list(LENGTH folders count)
message(STATUS "no operating-system header outside platform/ in ${count} folders")
