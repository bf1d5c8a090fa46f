# The engine library is loaded at run time by its soname, which is read here from
# the libclamav the build finds; the filter does not link it.
find_library(CLAMAV_LIBRARY NAMES clamav REQUIRED)
find_path(CLAMAV_INCLUDE_DIR NAMES clamav.h REQUIRED)
find_program(READELF_PROGRAM NAMES readelf REQUIRED)
execute_process(COMMAND ${READELF_PROGRAM} -d ${CLAMAV_LIBRARY}
                OUTPUT_VARIABLE _clamav_dynamic RESULT_VARIABLE _clamav_readelf)
string(REGEX MATCH "Library soname: \\[([^]]+)\\]" _clamav_match "${_clamav_dynamic}")
if(NOT _clamav_readelf EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "cannot read the soname of ${CLAMAV_LIBRARY}")
endif()
set(CLAMAV_SONAME ${CMAKE_MATCH_1} CACHE INTERNAL "file name of the engine library")
message(STATUS "Engine library: ${CLAMAV_SONAME}")
target_include_directories(filter_core PUBLIC ${CLAMAV_INCLUDE_DIR})
target_compile_definitions(filter_core PRIVATE TORVANE_CLAMAV_SONAME="${CLAMAV_SONAME}")
