# Builds and runs a C consumer with nothing but
#   cc main.c $(pkg-config --cflags --libs heapfunnel)
# against an installed heapfunnel. With BUILD_DIR, installs that build into
# WORK_DIR/prefix first; otherwise PREFIX is an existing installed tree (an
# unpacked package). The .pc file is found through PKG_CONFIG_PATH only.
# CFLAGS, when given, go before pkg-config's.
cmake_policy(VERSION 3.25)
if(BUILD_DIR)
  file(REMOVE_RECURSE ${WORK_DIR})
  set(PREFIX ${WORK_DIR}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed")
  endif()
endif()
file(GLOB_RECURSE pc_files ${PREFIX}/*/heapfunnel.pc)
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one heapfunnel.pc under ${PREFIX}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
    ${PKG_CONFIG} --cflags --libs heapfunnel
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know heapfunnel")
endif()
message(STATUS "pkg-config --cflags --libs heapfunnel: ${flags}")
if(NOT flags MATCHES "-I${PREFIX}/")
  message(FATAL_ERROR "the include path does not point into ${PREFIX}: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR})
set(program ${WORK_DIR}/pkg_config_consumer)
# The build's own C flags (a sanitizer's, say), which its library needs too.
separate_arguments(build_flags UNIX_COMMAND "${CFLAGS}")
execute_process(COMMAND ${CC} ${build_flags} -o ${program} ${SOURCE_DIR}/tests/package_consumer/main.c ${flags}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling with pkg-config's flags failed")
endif()
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${program} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the pkg-config consumer exited with ${rc}")
endif()
