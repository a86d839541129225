# The version of VELKO has one source: two cache variables, VELKO_VERSION
# (MAJOR.MINOR.PATCH) and VELKO_BUILD_NUMBER. The executable's version resource
# (runner/resources/velko_version.h.in), the installer's product version and the
# release file names all come from them.
#
# Windows Installer compares MAJOR (0-255), MINOR (0-255) and a third field
# (0-65535); the installer's product version is MAJOR.MINOR.BUILD_NUMBER, so a
# later build number is always an upgrade. The version resource holds all four
# numbers, each 0-65535.
#
#   cmake -DVELKO_VERSION=1.6.0 -DVELKO_BUILD_NUMBER=2056 -P cmake/version.cmake
# checks a pair as a configure does (one line and a failing exit when it does
# not fit).

# velko_check_version(<version> <build number>)
function(velko_check_version version build)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "VELKO_VERSION \"${version}\" is not MAJOR.MINOR.PATCH (decimal numbers, e.g. 1.6.0)")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  if(NOT build MATCHES "^(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "VELKO_BUILD_NUMBER \"${build}\" is not a decimal number")
  endif()
  # Digit counts first: math() would overflow on very long numbers.
  foreach(field IN ITEMS major:255 minor:255 patch:65535 build:65535)
    string(REPLACE ":" ";" field "${field}")
    list(GET field 0 name)
    list(GET field 1 limit)
    string(LENGTH "${${name}}" digits)
    if(digits GREATER 5 OR ${name} GREATER limit)
      message(FATAL_ERROR "VELKO version ${version}+${build}: ${name} ${${name}} is over ${limit}, the most Windows Installer and the version resource hold")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  velko_check_version("${VELKO_VERSION}" "${VELKO_BUILD_NUMBER}")
endif()
