# Build-time settings of the relay. They are compiled into the program as constants;
# nothing at run time changes them.

set(RELAY_UPSTREAM_HOST "upstream" CACHE STRING
  "Host name of the upstream server; the relay connects to port 1000 on it")
set(RELAY_TIMEOUT_SECONDS "60" CACHE STRING
  "Seconds of client silence (or upstream silence) after which a session ends")
set(RELAY_CLEANUP_INTERVAL_SECONDS "30" CACHE STRING
  "Seconds between two sweeps for idle sessions")
set(RELAY_RECHECK_INTERVAL_SECONDS "1" CACHE STRING
  "With the kernel's fast path: seconds within which each carried direction goes up through netfilter again")

set(RELAY_MAX_SESSIONS_PER_SOURCE "0" CACHE STRING
  "Most sessions of one source address (IPv4) or /64 (IPv6) at a time; 0: no limit")
set(RELAY_THREADS "0" CACHE STRING
  "Relay threads, each with its own listening socket and sessions; 0: one per core")

set(RELAY_SESSION_STORE_MAX "65536" CACHE STRING
  "Most sessions that the session store keeps across restarts")
set(RELAY_METRICS_ADDRESS "" CACHE STRING
  "Address and port of the Prometheus metrics endpoint (127.0.0.1:9100, [::1]:9100); empty: none")
option(RELAY_IO_URING "Relay through io_uring where the system allows it (epoll otherwise)" ON)

function(relay_require_whole_number name)
  # CMake's regular expressions have no {m,n}: the length is checked on its own.
  string(LENGTH "${${name}}" digits)
  if(NOT "${${name}}" MATCHES "^(0|[1-9][0-9]*)$" OR digits GREATER 9)
    message(FATAL_ERROR "${name} must be a whole number below 10^9, not '${${name}}'")
  endif()
endfunction()

function(relay_require_positive_integer name)
  if(NOT "${${name}}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${name} must be a positive whole number of seconds, not '${${name}}'")
  endif()
  # Keep the value well inside what a 32-bit count of seconds holds.
  string(LENGTH "${${name}}" digits)
  if(digits GREATER 9)
    message(FATAL_ERROR "${name} is too large: '${${name}}'")
  endif()
endfunction()

function(relay_require_host_name name)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "${name} must name the upstream host; it is empty")
  endif()
  # Letters, digits, dots, hyphens and underscores: a host name or a dotted IPv4 address.
  if(NOT "${${name}}" MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "${name} must be a host name (letters, digits, '.', '-', '_'), not '${${name}}'")
  endif()
endfunction()

function(relay_require_endpoint_or_empty name)
  # A numeric IPv4 address or a bracketed IPv6 one, and a port; start-up checks the rest.
  if(NOT "${${name}}" STREQUAL "" AND
     NOT "${${name}}" MATCHES "^([0-9.]+|\\[[0-9A-Fa-f:.]+\\]):[0-9]+$")
    message(FATAL_ERROR "${name} must be ADDRESS:PORT (127.0.0.1:9100, [::1]:9100) or empty, not '${${name}}'")
  endif()
endfunction()

relay_require_host_name(RELAY_UPSTREAM_HOST)
relay_require_endpoint_or_empty(RELAY_METRICS_ADDRESS)
relay_require_positive_integer(RELAY_TIMEOUT_SECONDS)
relay_require_positive_integer(RELAY_CLEANUP_INTERVAL_SECONDS)
relay_require_positive_integer(RELAY_RECHECK_INTERVAL_SECONDS)
relay_require_whole_number(RELAY_MAX_SESSIONS_PER_SOURCE)
relay_require_whole_number(RELAY_THREADS)
relay_require_whole_number(RELAY_SESSION_STORE_MAX)

# relay_add_executable(NAME HOST h TIMEOUT s CLEANUP s [RECHECK s] [PER_SOURCE n] [THREADS n]
# [METRICS address] [EPOLL]): the relay binary with these settings; the optional ones
# default to the cache's, and EPOLL makes a binary that never uses io_uring.
function(relay_add_executable target)
  cmake_parse_arguments(ARG "EPOLL" "HOST;TIMEOUT;CLEANUP;RECHECK;PER_SOURCE;THREADS;METRICS" "" ${ARGN})
  if(NOT DEFINED ARG_METRICS)
    set(ARG_METRICS "${RELAY_METRICS_ADDRESS}")
  endif()
  if(NOT DEFINED ARG_PER_SOURCE)
    set(ARG_PER_SOURCE ${RELAY_MAX_SESSIONS_PER_SOURCE})
  endif()
  if(NOT DEFINED ARG_THREADS)
    set(ARG_THREADS ${RELAY_THREADS})
  endif()
  if(NOT DEFINED ARG_RECHECK)
    set(ARG_RECHECK ${RELAY_RECHECK_INTERVAL_SECONDS})
  endif()
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_compile_definitions(${target} PRIVATE
    RELAY_UPSTREAM_HOST="${ARG_HOST}"
    RELAY_TIMEOUT_SECONDS=${ARG_TIMEOUT}
    RELAY_CLEANUP_INTERVAL_SECONDS=${ARG_CLEANUP}
    RELAY_RECHECK_INTERVAL_SECONDS=${ARG_RECHECK}
    RELAY_MAX_SESSIONS_PER_SOURCE=${ARG_PER_SOURCE}U
    RELAY_THREADS=${ARG_THREADS}U
    RELAY_SESSION_STORE_MAX=${RELAY_SESSION_STORE_MAX}U
    RELAY_METRICS_ADDRESS="${ARG_METRICS}"
    RELAY_IO_URING=$<AND:$<BOOL:${RELAY_IO_URING}>,$<NOT:$<BOOL:${ARG_EPOLL}>>>)
  target_link_libraries(${target} PRIVATE relay_core)
endfunction()
