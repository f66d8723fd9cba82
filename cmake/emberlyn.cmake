# emberlyn_glob_library(NAME HOST|FIRMWARE dir...)
# A static library of every .cpp/.c under the given directories. FIRMWARE code is
# built as on the chip (no C++ exceptions or RTTI: Python errors are non-local jumps);
# HOST code is the stand-in and may use the whole language.
function(emberlyn_glob_library name kind)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    # Nothing there yet: an empty archive keeps the link lines the same.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.c)
  endif()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE ${EMBERLYN_WARNINGS} ${EMBERLYN_CODE_MODEL})
  if(kind STREQUAL "FIRMWARE")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  endif()
endfunction()

# emberlyn_unit_test(NAME dir): one GoogleTest program per directory under tests/unit.
function(emberlyn_unit_test name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # The runtime fixture the unit test programs share, built once.
  if(NOT TARGET unit_support)
    file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
    add_library(unit_support STATIC ${support_srcs})
    target_compile_options(unit_support PRIVATE ${EMBERLYN_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
    target_include_directories(unit_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(unit_support PUBLIC GTest::gtest firmware zephyr_sim)
  endif()
  add_executable(${name} ${srcs})
  # GCC 12 reports -Wrestrict falsely inside libstdc++'s std::string at -O3.
  target_compile_options(${name} PRIVATE ${EMBERLYN_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  target_link_libraries(${name} PRIVATE
    unit_support -Wl,--start-group firmware engines sim_host zephyr_sim -Wl,--end-group GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
