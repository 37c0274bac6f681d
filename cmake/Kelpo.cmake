# Shared build rules: one static library and up to two test binaries per package directory.

set(KELPO_WARNINGS -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wsuggest-override)
set(KELPO_SAN_FLAGS)
if(KELPO_SANITIZE)
  set(KELPO_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${KELPO_SAN_FLAGS})
  add_link_options(${KELPO_SAN_FLAGS})
endif()

# The fuzz build (scripts/fuzz) instruments every source with GCC's own edge callbacks,
# which fuzz/afl_coverage.cpp feeds into AFL++'s coverage map.
option(KELPO_FUZZ_AFL "Build the fuzz targets for AFL++ (scripts/fuzz) instead of replay" OFF)
if(KELPO_FUZZ_AFL)
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()

include(GoogleTest)

# kelpo_library(NAME name SOURCES ... DEPS ...)
# Builds kelpo_<name> from the listed sources, with the repository root as include root.
function(kelpo_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(kelpo_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(kelpo_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_compile_options(kelpo_${ARG_NAME} PRIVATE ${KELPO_WARNINGS})
  target_link_libraries(kelpo_${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# kelpo_test(NAME name LABEL unit|system|e2e SOURCES ... DEPS ... [PROGRAMS ...])
# One GoogleTest binary; every test in it carries the label. Nothing without KELPO_TESTS.
function(kelpo_test)
  if(NOT KELPO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;LABEL" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  set(bin ${ARG_NAME}_${ARG_LABEL}_test)
  add_executable(${bin} ${ARG_SOURCES})
  # The executables the tests start, built first.
  if(ARG_PROGRAMS)
    add_dependencies(${bin} ${ARG_PROGRAMS})
  endif()
  target_compile_options(${bin} PRIVATE ${KELPO_WARNINGS})
  target_include_directories(${bin} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${bin} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${bin} PRIVATE
    KELPO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELPO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELPO_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # The tasks' cross-process locks go to the build tree, not to the machine's
  # /run/kelpo-agent/locks, which a test without root could not create either.
  gtest_discover_tests(${bin}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "KELPO_AGENT_LOCK_DIR=${PROJECT_BINARY_DIR}/test-locks"
    DISCOVERY_TIMEOUT 60)
endfunction()
