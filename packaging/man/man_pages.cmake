# The man pages, made at build time: webproxy(8), icapd(8), reg(8) and regsvr32(8)
# by help2man from each program's --help (and --version), with the sections of
# man/<program>.h2m; torvane(5) from the table of settings (man/settings-page.py);
# TorvaneSetup(1) as written. Installed compressed. Builds with sanitizers or for
# fuzzing make none: their programs are not the ones installed.
if(TORVANE_SANITIZE OR TORVANE_FUZZ)
  return()
endif()
find_program(HELP2MAN_PROGRAM help2man REQUIRED)
find_program(GZIP_PROGRAM gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
set(man_pages)

# man_page(PAGE SECTION COMMAND... DEPENDS ...): PAGE.SECTION made by COMMAND into
# ${man_dir}/PAGE.SECTION, then compressed.
function(man_page page section)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "COMMAND;DEPENDS")
  set(roff ${man_dir}/${page}.${section})
  add_custom_command(OUTPUT ${roff}.gz
                     COMMAND ${arg_COMMAND}
                     COMMAND ${GZIP_PROGRAM} -9nf ${roff}
                     DEPENDS ${arg_DEPENDS} VERBATIM)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
  set(man_pages ${man_pages} ${roff}.gz PARENT_SCOPE)
endfunction()

set(component torvane)
foreach(program webproxy icapd reg regsvr32)
  set(page_source ${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m)
  man_page(${program} 8
           COMMAND ${HELP2MAN_PROGRAM} --no-info --section=8 --include=${page_source}
                   --version-string=${PROJECT_VERSION} --output=${man_dir}/${program}.8
                   $<TARGET_FILE:${program}>
           DEPENDS ${program} ${page_source})
endforeach()

# The settings come from the table of common/, printed by a program built with it.
add_executable(settings_rows man/settings_rows.cpp)
target_link_libraries(settings_rows PRIVATE common)
set_target_properties(settings_rows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${man_dir})
set(settings_page ${CMAKE_CURRENT_SOURCE_DIR}/man/settings-page.py)
man_page(torvane 5
         COMMAND ${Python3_EXECUTABLE} ${settings_page} $<TARGET_FILE:settings_rows>
                 ${PROJECT_VERSION} ${man_dir}/torvane.5
         DEPENDS ${settings_page} settings_rows)

set(component setup)
man_page(TorvaneSetup 1
         COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/man/TorvaneSetup.1
                 ${man_dir}/TorvaneSetup.1
         DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/TorvaneSetup.1)

add_custom_target(man_pages ALL DEPENDS ${man_pages})
