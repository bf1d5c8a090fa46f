# allow_fault_unwinding(FOLDER...): compiles every target defined in the folders (below
# the source tree's top, with their subfolders) with -fnon-call-exceptions, so that a
# fault at any instruction of theirs can unwind as a C++ exception. platform/tools is
# left out: the command-line tools run no guards.
function(allow_fault_unwinding)
  foreach(folder ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      _allow_fault_unwinding_below(${PROJECT_SOURCE_DIR}/${folder})
    endif()
  endforeach()
endfunction()

function(_allow_fault_unwinding_below folder)
  if(folder STREQUAL "${PROJECT_SOURCE_DIR}/platform/tools")
    return()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE -fnon-call-exceptions)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder ${subfolders})
    _allow_fault_unwinding_below(${subfolder})
  endforeach()
endfunction()
