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
  # every binary runs on a bare Windows (or Wine) without MinGW's DLLs.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
  add_link_options(-static -static-libgcc -static-libstdc++)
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
