# The kernel's fast path: the tc program (built by clang for the BPF target), embedded
# in the relay through a libbpf skeleton, and its loader, the library relay_fastpath.
# Included only when RELAY_FAST_PATH is ON.

if(NOT RELAY_FAST_PATH)
  return()
endif()

set(_fp_packages "the Debian packages clang, llvm, libbpf-dev and bpftool")

find_program(RELAY_BPF_CLANG NAMES clang clang-14 clang-15 clang-16 clang-17 clang-18 clang-19
  DOC "clang that builds the fast path's BPF program")
if(NOT RELAY_BPF_CLANG)
  message(FATAL_ERROR "RELAY_FAST_PATH needs clang with the BPF target: install ${_fp_packages}")
endif()
execute_process(COMMAND "${RELAY_BPF_CLANG}" -print-targets
  OUTPUT_VARIABLE _fp_targets ERROR_QUIET RESULT_VARIABLE _fp_rc)
if(NOT _fp_rc EQUAL 0 OR NOT _fp_targets MATCHES "[ \t]bpf[ \t]")
  message(FATAL_ERROR
    "RELAY_FAST_PATH: ${RELAY_BPF_CLANG} has no BPF target: install ${_fp_packages}")
endif()

find_program(RELAY_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin /usr/local/sbin
  DOC "bpftool that generates the fast path's skeleton")
if(NOT RELAY_BPFTOOL)
  message(FATAL_ERROR "RELAY_FAST_PATH needs bpftool: install ${_fp_packages}")
endif()

pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
if(NOT LIBBPF_FOUND)
  message(FATAL_ERROR "RELAY_FAST_PATH needs libbpf (pkg-config libbpf): install ${_fp_packages}")
endif()

# asm/types.h and the like live in the multiarch directory, which clang does not search
# for the BPF target.
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE _fp_multiarch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _fp_multiarch)
  set(_fp_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(_fp_includes -I${PROJECT_SOURCE_DIR}/src/fastpath)
if(_fp_multiarch)
  list(APPEND _fp_includes -I/usr/include/${_fp_multiarch})
endif()

set(_fp_src ${PROJECT_SOURCE_DIR}/src/fastpath)
set(_fp_gen ${CMAKE_CURRENT_BINARY_DIR}/fastpath)
file(MAKE_DIRECTORY ${_fp_gen})

add_custom_command(
  OUTPUT ${_fp_gen}/fast_path.bpf.o
  COMMAND "${RELAY_BPF_CLANG}" -O2 -g -target bpf -mcpu=v3 -Wall -Werror ${_fp_includes}
          -c ${_fp_src}/fast_path.bpf.c -o ${_fp_gen}/fast_path.bpf.o
  DEPENDS ${_fp_src}/fast_path.bpf.c ${_fp_src}/fast_path_layout.h
  COMMENT "Building the fast path's BPF program"
  VERBATIM)
add_custom_command(
  OUTPUT ${_fp_gen}/fast_path.skel.h
  COMMAND sh -c "\"$0\" gen skeleton \"$1\" name fast_path > \"$2\""
          "${RELAY_BPFTOOL}" ${_fp_gen}/fast_path.bpf.o ${_fp_gen}/fast_path.skel.h
  DEPENDS ${_fp_gen}/fast_path.bpf.o
  COMMENT "Generating the fast path's skeleton"
  VERBATIM)
add_custom_target(relay_fastpath_skeleton DEPENDS ${_fp_gen}/fast_path.skel.h)

add_library(relay_fastpath STATIC ${_fp_src}/fast_path.cpp ${_fp_src}/kernel_fast_path.cpp)
add_dependencies(relay_fastpath relay_fastpath_skeleton)
# SYSTEM: the generated skeleton is C, outside the project's warnings.
target_include_directories(relay_fastpath SYSTEM PRIVATE ${_fp_gen})
target_link_libraries(relay_fastpath PUBLIC relay_platform PkgConfig::LIBBPF)
target_compile_definitions(relay_fastpath PUBLIC RELAY_FAST_PATH=1)
