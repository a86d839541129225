# Small functions that every folder's CMakeLists.txt uses to declare its tests,
# fuzz targets, benchmarks and FlatBuffers schemas the same way.

# velko_include_tree(<variable> NAME <name> FOLDERS <source folders...>)
# Makes an include tree in the build folder that holds only the named folders of
# the source tree (links to them) and sets <variable> to its path. Compiled
# against it, an #include of any other folder of the project is an error.
function(velko_include_tree variable)
  cmake_parse_arguments(ARG "" "NAME" "FOLDERS" ${ARGN})
  set(tree "${CMAKE_BINARY_DIR}/layer-includes/${ARG_NAME}")
  foreach(folder IN LISTS ARG_FOLDERS)
    get_filename_component(parent "${tree}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${tree}/${folder}" SYMBOLIC)
  endforeach()
  set(${variable} "${tree}" PARENT_SCOPE)
endfunction()

# velko_layer_includes(TARGET <library> FOLDERS <source folders...>)
# Compiles <library> against an include tree of only the named folders (and
# what it links, such as velko_common). Users of the library still include from
# the whole source tree.
function(velko_layer_includes)
  cmake_parse_arguments(ARG "" "TARGET" "FOLDERS" ${ARGN})
  velko_include_tree(tree NAME ${ARG_TARGET} FOLDERS ${ARG_FOLDERS})
  target_include_directories(${ARG_TARGET} PRIVATE "${tree}")
  target_include_directories(${ARG_TARGET} INTERFACE "${PROJECT_SOURCE_DIR}")
endfunction()

# velko_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary = one CTest test (under Wine a process costs ~0.5 s, so
# cases are never split into separate processes).
function(velko_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VELKO_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${ARG_NAME} PRIVATE ${VELKO_WARNINGS})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  velko_test_environment(${ARG_NAME})
endfunction()

# Wine's debug channels for every test under Wine: nothing but the heap's
# errors and warnings. With them on, Wine checks each heap call's block (a
# double free, a foreign or corrupted block) and reports it on standard error;
# any such line fails the test.
set(VELKO_WINEDEBUG "-all,err+heap,warn+heap")
set(VELKO_WINE_HEAP_ERROR "[0-9a-f]+:(err|warn):heap:")

# Environment for a test that runs under Wine: a private prefix in the build tree
# that never tries to download anything, with the heap checks above.
function(velko_test_environment test)
  if(NOT WIN32)
    # Apps write heartbeat files below the user's data folder; tests keep theirs
    # in the build tree instead of the developer's home.
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-data-home")
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home")
  endif()
  if(WIN32)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=${VELKO_WINEDEBUG};WINEDLLOVERRIDES=mscoree,mshtml="
      FAIL_REGULAR_EXPRESSION "${VELKO_WINE_HEAP_ERROR}"
      FIXTURES_REQUIRED wine_prefix
      # Apps created by these programs all write their heartbeat files into the
      # prefix's one local application data folder; one at a time, so a test
      # that checks such a file sees only its own program's writes.
      RESOURCE_LOCK wine_app_data)
  endif()
endfunction()

# velko_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
function(velko_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VELKO_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_compile_options(${ARG_NAME} PRIVATE ${VELKO_WARNINGS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# velko_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
function(velko_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VELKO_BENCH OR WIN32)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_options(${ARG_NAME} PRIVATE ${VELKO_WARNINGS})
endfunction()

# velko_flatbuffers_schema(TARGET <library> SCHEMA <file.fbs> [EMBED <Cpp::ConstantName>])
# Generates <file>_generated.h with flatc at build time into the target's include
# path. With EMBED, also generates <file>_schema_text.h holding the very same schema
# text as `inline constexpr char <ConstantName>[]`, so the .fbs file is the single
# source of both the accessors and the text parsed at run time.
function(velko_flatbuffers_schema)
  cmake_parse_arguments(ARG "" "TARGET;SCHEMA;EMBED" "" ${ARGN})
  get_filename_component(schema "${ARG_SCHEMA}" ABSOLUTE)
  get_filename_component(stem "${schema}" NAME_WE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(generated "${out_dir}/${stem}_generated.h")
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND ${VELKO_FLATC} --cpp --scoped-enums -o "${out_dir}" "${schema}"
    DEPENDS "${schema}"
    COMMENT "flatc ${stem}.fbs"
    VERBATIM)
  set(outputs "${generated}")
  if(ARG_EMBED)
    set(text_header "${out_dir}/${stem}_schema_text.h")
    add_custom_command(
      OUTPUT "${text_header}"
      COMMAND ${CMAKE_COMMAND} -DSCHEMA=${schema} -DOUTPUT=${text_header} -DNAME=${ARG_EMBED}
              -P "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
      DEPENDS "${schema}" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
      COMMENT "embed ${stem}.fbs"
      VERBATIM)
    list(APPEND outputs "${text_header}")
  endif()
  target_sources(${ARG_TARGET} PRIVATE ${outputs})
  target_include_directories(${ARG_TARGET} PUBLIC "${out_dir}")
  target_link_libraries(${ARG_TARGET} PUBLIC flatbuffers::flatbuffers)
endfunction()

# velko_link_stack_protector(<folders...>)
# Links the stack protector's guard (common/stack_protector_win.cc) into every
# executable and shared library defined in the folders and below them. Called
# once, after every folder is added, so no binary can be forgotten. Windows only.
function(velko_link_stack_protector)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        target_link_libraries(${target} PRIVATE velko_stack_protector)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    velko_link_stack_protector(${subdirs})
  endforeach()
endfunction()
