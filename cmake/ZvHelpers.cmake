# Project-wide flags and small helpers shared by every folder.

macro(zv_set_global_flags)
  add_compile_options(-Wall -Wextra)
  # No multiply-add contraction unless a fast path asks for it: x86-64's
  # baseline has no FMA while ARM and AVX2 builds would fuse, so scalar and
  # reference code would round differently per target.
  add_compile_options(-ffp-contract=off)
  if(ZV_WERROR)
    add_compile_options(-Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang (the fuzz build) passes over the GCC-only warnings that some
    # folders and pragmas name.
    add_compile_options(-Wno-unknown-warning-option)
  endif()
  if(ZV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(ZV_BUILD_FUZZ)
    # Everything the fuzz targets link is built as they are: with the coverage
    # the fuzzer steers by and the sanitizers that stop it at a fault.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()

# zv_add_each_subdir(<parent> [EXCLUDE <name>...])
# Adds every direct subfolder of `parent` that has a CMakeLists.txt, except
# the named ones.
function(zv_add_each_subdir parent)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(name IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zv_add_gtest(<name> [TSAN] SOURCES ... [LIBS ...])
# One GoogleTest executable, registered with CTest as one test named <name>.
# TSAN: the test also runs in the ThreadSanitizer stage (label "tsan"; the
# target `tsan_tests` builds exactly these), so keep such suites small and
# about threads.
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Tells the long allocation sweeps to sample (tests/support/sweep.h).
    set_tests_properties(${name} PROPERTIES ENVIRONMENT ZV_TEST_EMULATED=1)
  endif()
  if(ARG_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# zv_add_fuzz(<name> SOURCES ... [LIBS ...] CORPUS <dir> [DICT <file>])
# A libFuzzer target (built by `fuzz_targets`) and two tests labelled "fuzz":
# <name>_seeds runs every input of the seed corpus once, <name>_search mutates
# the seeds for ZV_FUZZ_SECONDS seconds (fuzz/run_fuzz.cmake).
function(zv_add_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  set(run -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  if(ARG_DICT)
    list(APPEND run -DDICT=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
  endif()
  foreach(mode seeds search)
    add_test(NAME ${name}_${mode} COMMAND ${CMAKE_COMMAND} ${run} -DMODE=${mode}
                                          -P ${CMAKE_SOURCE_DIR}/fuzz/run_fuzz.cmake)
    set_tests_properties(${name}_${mode} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()

# zv_add_bench(<name> SOURCES ... [LIBS ...])
function(zv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark pthread)
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# Finds OpenCV for the suites that compare with it. Required natively; a
# cross-build goes without those suites unless OpenCV is installed for the
# target (its armhf packages would upgrade much of the host's libraries).
macro(zv_find_test_opencv)
  if(CMAKE_CROSSCOMPILING)
    find_package(OpenCV QUIET COMPONENTS core imgproc)
  else()
    find_package(OpenCV REQUIRED COMPONENTS core imgproc)
  endif()
endmacro()

# zv_export_interface(<library> HEADERS <header>... [PICK <header> <function>...])
# The shared library exports exactly the ZYL_EXPORT declarations of these
# public headers (of the PICK header only the named functions) and nothing
# else: not the standard library's or the ncnn subset's template instances,
# which would otherwise leave with default visibility. A version script is
# written from the headers at build time (cmake/zv_interface.cmake), so a
# declaration added to a header is exported with no list to keep; the tests
# in tests/exports compare the linked library with the same headers.
function(zv_export_interface lib)
  cmake_parse_arguments(ARG "" "" "HEADERS;PICK" ${ARGN})
  # Relative names are public headers (include/).
  set(include_dir ${CMAKE_SOURCE_DIR}/include)
  set(headers)
  foreach(h IN LISTS ARG_HEADERS)
    cmake_path(ABSOLUTE_PATH h BASE_DIRECTORY ${include_dir})
    list(APPEND headers ${h})
  endforeach()
  list(GET headers 0 first)
  list(JOIN headers "," joined)
  set(args -DHEADERS=${joined})
  if(ARG_PICK)
    list(POP_FRONT ARG_PICK pick_header)
    cmake_path(ABSOLUTE_PATH pick_header BASE_DIRECTORY ${include_dir})
    list(JOIN ARG_PICK "," names)
    list(APPEND args -DPICK=${pick_header},${names})
  endif()
  set(script ${CMAKE_SOURCE_DIR}/cmake/zv_interface.cmake)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${lib}_exports.map)
  # Typedefs of any header beside them may stand in a signature: all of
  # those are inputs.
  cmake_path(GET first PARENT_PATH header_dir)
  file(GLOB public_headers CONFIGURE_DEPENDS ${header_dir}/*.h)
  add_custom_command(OUTPUT ${map}
                     COMMAND ${CMAKE_COMMAND} -DMODE=map ${args} -DOUT=${map} -P ${script}
                     DEPENDS ${script} ${public_headers}
                     COMMENT "Exported interface of ${lib}" VERBATIM)
  add_custom_target(${lib}_exports DEPENDS ${map})
  add_dependencies(${lib} ${lib}_exports)
  target_link_options(${lib} PRIVATE LINKER:--version-script=${map})
  set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(TARGET ${lib} PROPERTY ZV_EXPORT_ARGS ${args})
endfunction()
