# Third-party libraries. All come from Debian: natively the system packages; for the
# Windows build, FlatBuffers and GoogleTest cross-built by scripts/install-deps into
# .deps/mingw (found through CMAKE_FIND_ROOT_PATH, see the toolchain file).

find_package(Threads REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)

# flatc always runs on the build machine: the native compiler from Debian.
find_program(VELKO_FLATC flatc REQUIRED NO_CMAKE_FIND_ROOT_PATH)

if(VELKO_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()

if(VELKO_BENCH AND NOT WIN32)
  find_package(benchmark CONFIG REQUIRED)
endif()
