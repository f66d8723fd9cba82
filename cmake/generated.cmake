# Build-time generated headers of the firmware, written to ${CMAKE_BINARY_DIR}/genhdr.

set(EMBERLYN_GENHDR ${CMAKE_BINARY_DIR}/genhdr)
file(MAKE_DIRECTORY ${EMBERLYN_GENHDR})

# The interned-string pools: the list file plus every ZV_QSTR_<name> the firmware uses.
set(EMBERLYN_QSTR_SCAN_DIRS py extmod shared supervisor shared-bindings shared-module ports/zephyr)
set(qstr_scan_dirs)
set(qstr_scan_globs)
foreach(d ${EMBERLYN_QSTR_SCAN_DIRS})
  list(APPEND qstr_scan_dirs ${CMAKE_SOURCE_DIR}/${d})
  list(APPEND qstr_scan_globs ${CMAKE_SOURCE_DIR}/${d}/*.c ${CMAKE_SOURCE_DIR}/${d}/*.cpp
       ${CMAKE_SOURCE_DIR}/${d}/*.h)
endforeach()
file(GLOB_RECURSE qstr_scan_srcs CONFIGURE_DEPENDS ${qstr_scan_globs})
# The list of scanned files, rewritten only when it changes, so that removing a source
# also regenerates the pools.
string(REPLACE ";" "\n" qstr_scan_list "${qstr_scan_srcs}")
file(CONFIGURE OUTPUT ${EMBERLYN_GENHDR}/qstr_scan_files.txt CONTENT "${qstr_scan_list}\n")

add_custom_command(
  OUTPUT ${EMBERLYN_GENHDR}/qstrdefs.generated.h ${EMBERLYN_GENHDR}/qstrdata.generated.h
  COMMAND ${REFERENCE_PYTHON} ${CMAKE_SOURCE_DIR}/tools/gen_qstr.py
          --list ${CMAKE_SOURCE_DIR}/py/qstrdefs.txt --out ${EMBERLYN_GENHDR}
          --scan ${qstr_scan_dirs}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_qstr.py ${CMAKE_SOURCE_DIR}/py/qstrdefs.txt ${qstr_scan_srcs}
          ${EMBERLYN_GENHDR}/qstr_scan_files.txt
  COMMENT "Generating the interned-string pools"
  VERBATIM)
add_custom_target(genhdr_qstr DEPENDS
  ${EMBERLYN_GENHDR}/qstrdefs.generated.h ${EMBERLYN_GENHDR}/qstrdata.generated.h)
add_dependencies(firmware genhdr_qstr)
