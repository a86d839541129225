# Compiler flags shared by every target of the project.

set(VELKO_WARNINGS -Wall -Wextra)
if(VELKO_WERROR)
  list(APPEND VELKO_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VELKO_WARNINGS -Wthread-safety)
endif()

if(WIN32)
  # The product: 64-bit Windows, Unicode Win32 API, the runtime linked in statically so
  # every binary runs on a bare Windows (or Wine) without MinGW's DLLs. (Measured: one
  # shared libstdc++/libgcc/winpthread in the package starts no faster than five static
  # copies once every image is mapped rather than read; it only adds three files.)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Sections start on page boundaries in the file as in memory, so a loader can
  # map them from the file instead of reading each image into fresh memory
  # (Wine maps only page-aligned sections; the default alignment is 512 bytes).
  # Under Wine this takes a third off the page faults of VELKO's start-up.
  add_link_options(-Wl,--file-alignment=0x1000)
  # Debug information in every binary, which the package ships stripped: its
  # package-debug/<name>.debug files keep it, so gdb and scripts/crash-report
  # name the function, file and line of an address. -g changes no generated
  # code.
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g>)
  # Release hardening as a Windows vendor's toolchain has it by default: stack
  # cookies in every function with arrays or addresses of locals, and the
  # fortified string and memory functions where the compiler knows a buffer's
  # size (they need optimisation to see it). The cookie's value and failure
  # functions come from common/stack_protector_win.cc, linked into every
  # binary by velko_link_stack_protector(). ASLR with high entropy and NX are
  # the linker's defaults for PE images; the package test checks them.
  add_compile_options(-fstack-protector-strong)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-fstack-protector-strong)
  # Reproducible binaries: the same source and toolchain give the same bytes
  # in any folder. No absolute path reaches the debug information or
  # __FILE__: every path is written relative to the build folder (the
  # compile directory becomes "."), which is also what ccache makes of them
  # with CCACHE_BASEDIR set, so a build with and without the cache agree.
  # The last matching map wins, so the build folder's come last. System
  # headers keep the paths they are found by (GCC would otherwise resolve
  # symbolic links, such as a .deps/ linked from another checkout, to
  # absolute paths no map matches).
  file(RELATIVE_PATH source_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/+$" "" source_from_build "${source_from_build}")
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-canonical-system-headers>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=${source_from_build}/>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
  # The linker writes no time of the link; cmake/pe_timestamp.py, which runs
  # every link, stamps the binary with a hash of its contents instead.
  add_link_options(-Wl,--no-insert-timestamp)
  find_program(VELKO_PYTHON python3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  foreach(lang IN ITEMS C CXX)
    set(CMAKE_${lang}_LINKER_LAUNCHER
        "${VELKO_PYTHON};${CMAKE_CURRENT_LIST_DIR}/pe_timestamp.py;--link")
  endforeach()
endif()

# The Windows test configuration (preset windows-ubsan): every check of
# UndefinedBehaviorSanitizer compiled in as an illegal instruction at the fault,
# which needs no sanitizer runtime (MinGW has none). Under Wine a trap ends the
# program as an unhandled illegal instruction, exit code 0xC000001D.
option(VELKO_UB_TRAP "Trap on undefined behaviour (no runtime needed)" OFF)
if(VELKO_UB_TRAP)
  add_compile_options(-fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()

if(VELKO_SANITIZE)
  add_compile_options(-fsanitize=${VELKO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELKO_SANITIZE})
endif()

if(VELKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELKO_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
