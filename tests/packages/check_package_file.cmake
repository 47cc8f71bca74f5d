# One check of one package (see CMakeLists.txt beside this):
#   KIND   deb (dpkg-deb -x into a scratch root, prefix usr/), tgz or zip
#   CHECK  contents      the unpacked files are exactly the expected ones
#          find_package  tests/package_consumer built with find_package, run
#                        dormant, then switched on with its host module under
#                        each registry (HEAPFUNNEL_REGISTRY design, scalable)
#          pkg_config    the same program built with pkg-config's flags, run
#          mingw         find_package with the mingw-w64 toolchain, run under
#                        Wine as find_package's is natively
#          msvc          the MSVC-ABI consumer built with clang-cl against the
#                        package's header and heapfunnel.lib, loaded and run
#                        under Wine by the mingw consumer
#          msvc_cmake    the same consumer built by CMake with clang-cl as the
#                        compiler, through find_package (which must give
#                        heapfunnel.lib to cl-style compilers)
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

if(KIND STREQUAL deb)
  run(${DPKG_DEB} -x ${PACKAGE} ${root})
  set(prefix ${root}/usr)
else()
  run(${CMAKE_COMMAND} -E chdir ${root} ${CMAKE_COMMAND} -E tar xf ${PACKAGE})
  file(GLOB prefix LIST_DIRECTORIES true ${root}/*)
endif()

if(CHECK STREQUAL contents)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT files)
  set(cmake_package lib/cmake/heapfunnel/heapfunnelConfig.cmake
    lib/cmake/heapfunnel/heapfunnelConfigVersion.cmake lib/cmake/heapfunnel/heapfunnelTargets.cmake
    lib/cmake/heapfunnel/heapfunnelTargets-release.cmake)
  set(header include/heapfunnel/dbgmalloc.h)
  if(KIND STREQUAL zip)
    set(expected README.txt bin/heapfunnel.dll lib/heapfunnel.lib lib/libheapfunnel.dll.a
      lib/pkgconfig/heapfunnel.pc ${header} ${cmake_package})
  else()
    file(GLOB versioned RELATIVE ${prefix} ${prefix}/lib/libheapfunnel.so.*.*.*)
    if(NOT versioned)
      message(FATAL_ERROR "no lib/libheapfunnel.so.X.Y.Z")
    endif()
    set(expected lib/libheapfunnel.so lib/libheapfunnel.so.0 ${versioned}
      lib/pkgconfig/heapfunnel.pc ${header} ${cmake_package})
  endif()
  list(SORT expected)
  if(NOT files STREQUAL expected)
    string(REPLACE ";" "\n  " files "${files}")
    string(REPLACE ";" "\n  " expected "${expected}")
    message(FATAL_ERROR "${PACKAGE} holds\n  ${files}\nexpected\n  ${expected}")
  endif()
  string(REPLACE ";" ", " files "${files}")
  message(STATUS "${PACKAGE}: ${files}")
  return()
endif()

if(CHECK STREQUAL pkg_config)
  set(BUILD_DIR "")
  set(PREFIX ${prefix})
  include(${SOURCE_DIR}/tests/check_pkg_config.cmake)
  return()
endif()

# find_package(heapfunnel CONFIG) from the unpacked prefix, natively or with
# the mingw-w64 toolchain.
set(consumer ${WORK_DIR}/consumer)
set(toolchain_args)
if(KIND STREQUAL zip)
  set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package_consumer -B ${consumer} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${consumer}
  ${toolchain_args})
run(${CMAKE_COMMAND} --build ${consumer})

set(registries design scalable)
if(NOT KIND STREQUAL zip)
  run(${consumer}/consumer)
  foreach(registry ${registries})
    run(${CMAKE_COMMAND} -E env HEAPFUNNEL_REGISTRY=${registry} ${consumer}/consumer --host ${consumer}/libjvm.so)
  endforeach()
  return()
endif()

# As a Windows user ships it: heapfunnel.dll beside the program.
file(COPY ${prefix}/bin/heapfunnel.dll DESTINATION ${consumer})
set(arguments)
if(CHECK STREQUAL msvc)
  set(CLANG_CL ${CLANG_CL})
  set(INCLUDE_DIR ${prefix}/include)
  set(IMPORT_LIBRARY ${prefix}/lib/heapfunnel.lib)
  set(OUTPUT ${consumer}/msvc_consumer.dll)
  include(${SOURCE_DIR}/tests/msvc_consumer/build.cmake)
  # Found in the program's own directory, as Windows looks first.
  set(arguments msvc_consumer.dll)
elseif(CHECK STREQUAL msvc_cmake)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/msvc_consumer -B ${WORK_DIR}/msvc_consumer -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_TOOLCHAIN_FILE=${CLANG_CL_TOOLCHAIN_FILE})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/msvc_consumer)
  file(READ ${WORK_DIR}/msvc_consumer/CMakeFiles/msvc_consumer.dir/link.txt link)
  if(NOT link MATCHES "/lib/heapfunnel\\.lib" OR link MATCHES "libheapfunnel\\.dll\\.a")
    message(FATAL_ERROR "find_package did not give clang-cl heapfunnel.lib:\n${link}")
  endif()
  file(COPY ${WORK_DIR}/msvc_consumer/msvc_consumer.dll DESTINATION ${consumer})
  set(arguments msvc_consumer.dll)
endif()
set(wine ${SOURCE_DIR}/cmake/wine-run.sh ${WINE_ARCH} ${WINE_PREFIX})
run(${CMAKE_COMMAND} -E chdir ${consumer} ${wine} ${consumer}/consumer.exe ${arguments})
if(CHECK STREQUAL mingw)
  foreach(registry ${registries})
    run(${CMAKE_COMMAND} -E chdir ${consumer} ${CMAKE_COMMAND} -E env HEAPFUNNEL_REGISTRY=${registry}
      ${wine} ${consumer}/consumer.exe --host jvm.dll)
  endforeach()
endif()
