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

# Release, the build the package ships. The idle agent's own code is resident whole
# (every page of it, whether it ran or not), so its size is resident memory: -O2 rather
# than CMake's -O3 keeps the hot paths fast without -O3's inlining and unrolling growth;
# every function and object gets a section of its own so that the linker drops what
# nothing calls; the code that only tasks, probes and start-up run is built for size
# (KELPO_SIZE_TARGETS); and {fmt} is compiled in from its headers, so that only the few
# functions used are kept instead of the whole shared library being mapped
# (--as-needed then leaves libfmt out of the executable's needed libraries).
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
add_compile_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)
add_compile_definitions($<$<CONFIG:Release>:FMT_HEADER_ONLY>)
add_link_options($<$<CONFIG:Release>:LINKER:--gc-sections> $<$<CONFIG:Release>:LINKER:--as-needed>)
# Code that the idle agent never runs (most of the task handlers, enrollment's exchange),
# placed after the rest of the code by cmake/cold-text.ld (an addition to the linker's
# own script). The kernel maps an executable's code in blocks of at least 64 kB around
# each page touched: spread through the code, the task code is resident whole, however
# rarely it runs; grouped, its blocks are never touched. The list comes from a coverage
# run of the idle agent (scripts/profile-idle); a name that is missing or out of date
# only leaves that function where it was. The link-time optimiser emits each function
# in a section of its own only when asked at the link too.
add_link_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>
  $<$<CONFIG:Release>:LINKER:-T,${PROJECT_SOURCE_DIR}/cmake/cold-text.ld>)
# Link-time optimisation: with the whole program in view, the compiler drops and merges
# far more than --gc-sections can (about a fifth of the agent's code). The objects hold
# intermediate code only and each executable's link generates the machine code, so the
# build as a whole costs about the same; what moves is the work, to the links.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT KELPO_IPO_SUPPORTED OUTPUT KELPO_IPO_WHY LANGUAGES CXX)
  if(KELPO_IPO_SUPPORTED)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
  else()
    message(STATUS "Release without link-time optimisation: ${KELPO_IPO_WHY}")
  endif()
endif()

# kelpo_optimise_for_size(target ...): builds the targets with -Os in Release.
function(kelpo_optimise_for_size)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Os>)
  endforeach()
endfunction()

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
