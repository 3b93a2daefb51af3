# Warnings and common options for our own targets (never for ggml).
add_library(tolva_options INTERFACE)
target_compile_options(tolva_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Every program of ours runs threads. With -pthread everywhere, the files that take the system
# libraries' flags (which carry it) and the rest are compiled with the same definitions, so one
# precompiled header serves the tests of both: GCC skips one built with other definitions.
target_compile_options(tolva_options INTERFACE -pthread)
# Test binaries link the whole desktop library; load only the shared libraries they use.
target_link_options(tolva_options INTERFACE -Wl,--as-needed)

# tolva_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [PCH target])
# One executable per area; its cases are discovered so ctest can run them in parallel.
# TOLVA_TEST_PCH, set by a folder, names the precompiled headers its tests share (ON: tolva_test_pch,
# the test framework and standard headers); PCH names them for one executable (tolva_service_test_pch
# where its files run the stand-in service).
function(tolva_add_gtest name)
  cmake_parse_arguments(T "" "PCH" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tolva_options tolva_test_support GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  set(pch ${T_PCH})
  if(NOT pch AND TOLVA_TEST_PCH)
    set(pch tolva_test_pch)
    if(TARGET "${TOLVA_TEST_PCH}")
      set(pch ${TOLVA_TEST_PCH})
    endif()
  endif()
  if(pch AND TARGET ${pch})
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${T_PROPERTIES})
  # Labels are set on the discovered list afterwards: a list value passed through discovery keeps
  # only its first element.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# ThreadSanitizer for every target of this build (run by hand; see the README's test section).
# Debian's prebuilt libraries are not instrumented: reports inside them are listed in
# tests/tsan.supp with the library they belong to.
option(TOLVA_TSAN "Build everything with ThreadSanitizer" OFF)
if(TOLVA_TSAN)
  if(TOLVA_FUZZ)
    message(FATAL_ERROR "TOLVA_TSAN and TOLVA_FUZZ cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
