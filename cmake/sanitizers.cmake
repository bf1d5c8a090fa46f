# TORVANE_SANITIZE: the sanitizers a build is instrumented with, as -fsanitize takes
# them ("address,undefined", "thread"); empty for none. scripts/test.sh makes such
# builds in build-asan and build-tsan.
set(TORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize takes them")
if(TORVANE_SANITIZE)
  # The instrumentation makes GCC see uninitialized reads in the standard library's
  # headers that are not there.
  add_compile_options(-fsanitize=${TORVANE_SANITIZE} -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${TORVANE_SANITIZE})
  # ThreadSanitizer cannot follow std::atomic_thread_fence, which Boost.Asio's executors
  # use; GCC warns at every use, about the sanitizer's reach rather than the code.
  if(TORVANE_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# threaded_test_programs(TARGET...): the test programs that start threads. Their tests
# carry the label "threaded" (scripts/test.sh runs those under ThreadSanitizer), and the
# target threaded_tests builds them and every other program of their folders.
function(threaded_test_programs)
  add_custom_target(threaded_tests)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "threaded_test_programs: there is no target ${target}")
    endif()
    add_dependencies(threaded_tests ${target})
    get_target_property(folder ${target} SOURCE_DIR)
    get_property(labels DIRECTORY ${folder} PROPERTY LABELS)
    if(NOT "threaded" IN_LIST labels)
      set_property(DIRECTORY ${folder} APPEND PROPERTY LABELS threaded)
      # The label reaches every test of the folder, so every program there is built:
      # a labelled test whose program was not built would fail as "not built".
      get_property(neighbours DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(neighbour ${neighbours})
        get_target_property(type ${neighbour} TYPE)
        if(type STREQUAL "EXECUTABLE")
          add_dependencies(threaded_tests ${neighbour})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
