# Build helpers shared by every folder.

# LibTorch translation units take 1-1.5 GB each to compile: a pool keeps a parallel build in memory.
# Its size: TARNIX_TORCH_JOBS from the environment (it wins at every configure), else the -D value,
# else one job per 3 GB of the memory that is free now (a shared machine's total says little).
cmake_host_system_information(RESULT _tarnix_mem_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
math(EXPR _tarnix_torch_jobs_default "${_tarnix_mem_mb} / 3000")
if(_tarnix_torch_jobs_default LESS 1)
  set(_tarnix_torch_jobs_default 1)
endif()
set(TARNIX_TORCH_JOBS ${_tarnix_torch_jobs_default} CACHE STRING "Parallel compile jobs for LibTorch sources")
if(DEFINED ENV{TARNIX_TORCH_JOBS})
  if(NOT "$ENV{TARNIX_TORCH_JOBS}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "TARNIX_TORCH_JOBS must be a positive whole number, not '$ENV{TARNIX_TORCH_JOBS}'")
  endif()
  set(TARNIX_TORCH_JOBS $ENV{TARNIX_TORCH_JOBS} CACHE STRING "Parallel compile jobs for LibTorch sources" FORCE)
endif()
message(STATUS "LibTorch sources compile ${TARNIX_TORCH_JOBS} at a time (TARNIX_TORCH_JOBS)")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS torch_pool=${TARNIX_TORCH_JOBS})

# One precompiled LibTorch header, built once and reused by every LibTorch target: it halves
# the compile time of each LibTorch source. tarnix_torch_pch() makes it (after find_package(Torch)).
function(tarnix_torch_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/torch_pch.cpp "// Carries the precompiled LibTorch header.\n")
  add_library(tarnix_torch_pch STATIC ${CMAKE_BINARY_DIR}/torch_pch.cpp)
  # LibTorch is built with OpenMP, and its at::parallel_for is a header template that runs in
  # parallel only where the including code is compiled with OpenMP too (else on one thread).
  # The precompiled header and every target reusing it need the same flags.
  find_package(OpenMP REQUIRED)
  target_link_libraries(tarnix_torch_pch PRIVATE ${TORCH_LIBRARIES} OpenMP::OpenMP_CXX)
  target_precompile_headers(tarnix_torch_pch PRIVATE <torch/torch.h>)
  set_property(TARGET tarnix_torch_pch PROPERTY JOB_POOL_COMPILE torch_pool)
endfunction()

function(tarnix_use_torch_pch target)
  target_precompile_headers(${target} REUSE_FROM tarnix_torch_pch)
  target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  # The header is compiled as position-independent library code; executables must match it.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE torch_pool)
endfunction()

function(tarnix_sanitize target)
  if(TARNIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# tarnix_library(NAME SOURCES... [LINK libs...] [TORCH])
# One shared library libtarnix_NAME.so; TORCH puts its sources in the LibTorch job pool.
function(tarnix_library name)
  cmake_parse_arguments(ARG "TORCH" "" "SOURCES;LINK" ${ARGN})
  add_library(tarnix_${name} SHARED ${ARG_SOURCES})
  target_include_directories(tarnix_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarnix_${name} PUBLIC ${ARG_LINK})
  target_compile_options(tarnix_${name} PRIVATE -Wall -Wextra)
  if(ARG_TORCH)
    tarnix_use_torch_pch(tarnix_${name})
  else()
    tarnix_sanitize(tarnix_${name})
  endif()
endfunction()

# tarnix_test(NAME SOURCES... [LINK libs...] [TORCH])
# One GoogleTest binary per module, run by ctest.
function(tarnix_test name)
  cmake_parse_arguments(ARG "TORCH" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TARNIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARNIX_BIN_DIR="${TARNIX_BIN_DIR}")
  if(ARG_TORCH)
    tarnix_use_torch_pch(${name})
  else()
    tarnix_sanitize(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TARNIX_PLUGIN_PATH=${TARNIX_BIN_DIR}")
endfunction()

# Adds every child folder of DIR that has a CMakeLists.txt: a new module needs no edit here.
function(tarnix_add_children dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
