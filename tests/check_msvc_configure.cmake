# Configures the library alone with clang-cl as an MSVC stand-in, and fails
# unless: it needs nothing but the JDK's jni.h (no GoogleTest, no libjvm);
# the units get cl's flags (/W4 /WX, no exceptions, no RTTI) and none of
# GCC's; and the DLL is linked with heapfunnel.def as /DEF:. Nothing is
# compiled: this machine has no MSVC headers or libraries.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/clang-cl-i686-msvc.cmake
    -DCMAKE_BUILD_TYPE=Release -DHEAPFUNNEL_BUILD_TESTS=OFF -DHEAPFUNNEL_BUILD_EXAMPLES=OFF
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with clang-cl failed")
endif()
file(READ ${WORK_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
if(count LESS 4)
  message(FATAL_ERROR "expected the library's four units, got ${count} commands")
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  string(JSON file GET "${commands}" ${i} file)
  foreach(flag /W4 /WX /EHs-c- /GR- -D_HAS_EXCEPTIONS=0)
    string(FIND "${command}" " ${flag}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file}: no ${flag} in\n${command}")
    endif()
  endforeach()
  if(command MATCHES " (-Wall|-Wextra|-Werror|-fno-exceptions|-fno-rtti|-fno-plt)")
    message(FATAL_ERROR "${file}: GCC flag ${CMAKE_MATCH_1} in\n${command}")
  endif()
endforeach()
file(GLOB_RECURSE link_files ${WORK_DIR}/heapfunnel/CMakeFiles/heapfunnel.dir/link.txt)
file(READ ${link_files} link)
if(NOT link MATCHES "/DEF:[^ ]*heapfunnel\\.def" OR NOT link MATCHES "/implib:heapfunnel\\.lib")
  message(FATAL_ERROR "the DLL is not linked with /DEF:heapfunnel.def into heapfunnel.lib:\n${link}")
endif()
file(STRINGS ${WORK_DIR}/CMakeCache.txt cache REGEX "^(GTest_DIR|GTEST_INCLUDE_DIR|HEAPFUNNEL_JVM_LIBRARY|HEAPFUNNEL_LLVM_DLLTOOL):")
if(cache)
  message(FATAL_ERROR "the library's own build looked for: ${cache}")
endif()
