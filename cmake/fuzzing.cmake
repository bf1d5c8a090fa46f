# TORVANE_FUZZ: a build of the libFuzzer targets below fuzz/ (scripts/fuzz.sh makes it
# in build-fuzz, with clang). Everything is compiled with coverage for the fuzzer and
# with AddressSanitizer and UndefinedBehaviorSanitizer; each target links libFuzzer.
option(TORVANE_FUZZ "Build the libFuzzer targets below fuzz/ (needs clang)" OFF)
if(TORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
