# Shared target helpers: every folder is a static library with its tests beside it.

# A build with sanitizers (scripts/test makes one with "address,undefined"): every
# library, test and program of the build is instrumented; any report fails the run.
set(TAMO_SANITIZE "" CACHE STRING "Sanitizers for the whole build (e.g. address,undefined)")
# The fuzz targets (fuzz/, scripts/fuzz): clang with libFuzzer, ASan and UBSan.
option(TAMO_FUZZ "Build the fuzz targets (needs clang)" OFF)
if(TAMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMO_FUZZ needs clang (scripts/fuzz uses clang++-19)")
  endif()
  set(TAMO_SANITIZE "fuzzer-no-link,address,undefined")
endif()
if(TAMO_SANITIZE)
  add_compile_options(-fsanitize=${TAMO_SANITIZE} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  string(REPLACE "fuzzer-no-link," "" _tamo_link_sanitize "${TAMO_SANITIZE}")
  add_link_options(-fsanitize=${_tamo_link_sanitize} -fno-sanitize-recover=undefined)
  if(TAMO_SANITIZE MATCHES "undefined")
    # WebKitGTK's libraries are built without RTTI and call libstdc++'s inline templates
    # (shared_ptr's release, for one) through the copies our programs export; the vptr
    # check then reads their objects' missing type information as a bad vptr.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()

add_library(tamo_warnings INTERFACE)
target_compile_options(tamo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(TAMO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 with ASan warns falsely about libstdc++'s std::regex states (the tests use it).
  target_compile_options(tamo_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(TAMO_FUZZ)
  # clang in C++23 mode flags a deprecated call inside libstdc++ 12's stable_sort.
  target_compile_options(tamo_warnings INTERFACE -Wno-deprecated-declarations)
endif()
if(TAMO_WERROR)
  target_compile_options(tamo_warnings INTERFACE -Werror)
endif()

# tamo_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Public headers live in <folder>/include.
function(tamo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} tamo_warnings)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# tamo_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable, registered with ctest as one test.
function(tamo_test name)
  if(NOT TAMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main tamo_warnings)
  tamo_link_modules(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# The program's loadable modules (base/module.hpp): what start-up does not need, in
# shared libraries of ours that the program opens on first use. They are built into
# <build>/lib, where a program in any folder of the build finds them as "../lib".
set(TAMO_MODULES tamo_codec_module tamo_http_module tamo_archive_module)

# tamo_module(<name> OUTPUT <file stem> SOURCES ... [DEPS ...])
# Only the entry function is exported; the static libraries inside stay private.
function(tamo_module name)
  cmake_parse_arguments(A "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tamo_warnings)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT TAMO_SANITIZE)
    # (A sanitizer's runtime is the program's: a module built with one leaves its symbols open.)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()

# Test programs are linked with every module there is, so the module loader finds each
# one already in the process, whatever folder the test program runs from.
function(tamo_link_modules target)
  set(mods)
  foreach(m IN LISTS TAMO_MODULES)
    list(APPEND mods $<TARGET_NAME_IF_EXISTS:${m}>)
  endforeach()
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed ${mods} -Wl,--pop-state)
endfunction()
