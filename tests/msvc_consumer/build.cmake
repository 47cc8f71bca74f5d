# Builds the MSVC-ABI consumer DLL with clang-cl and lld-link, with no C
# runtime and no Windows SDK: only heapfunnel's header and heapfunnel.lib.
#   cmake -DCLANG_CL=... -DLLD_LINK=... -DTRIPLE=i686-pc-windows-msvc|x86_64-pc-windows-msvc
#         -DINCLUDE_DIR=<dir holding heapfunnel/dbgmalloc.h> -DIMPORT_LIBRARY=<heapfunnel.lib>
#         -DOUTPUT=<consumer.dll> -P build.cmake
cmake_policy(VERSION 3.25)
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
get_filename_component(out_name ${OUTPUT} NAME_WE)
set(object ${out_dir}/${out_name}.obj)
file(MAKE_DIRECTORY ${out_dir})
if(TRIPLE MATCHES "^i686")
  set(machine x86)
else()
  set(machine x64)
endif()
# /Zl: no default-library directives in the object; /GS-: no security cookie,
# which lives in the C runtime. /X: no INCLUDE environment search, so only
# clang's own stddef.h and stdint.h and the given directory are seen. The
# source follows --, as a Unix path would otherwise read as an option.
execute_process(COMMAND ${CLANG_CL} --target=${TRIPLE} /nologo /X /c /O1 /W4 /WX /Zl /GS-
    /I${INCLUDE_DIR} /I${CMAKE_CURRENT_LIST_DIR} /Fo${object} -- ${CMAKE_CURRENT_LIST_DIR}/msvc_consumer.c
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-cl failed on msvc_consumer.c")
endif()
# /noentry: a resource-only style DLL with no DllMain, as there is no C
# runtime to provide _DllMainCRTStartup; /nodefaultlib: no library but ours.
execute_process(COMMAND ${LLD_LINK} /nologo /dll /noentry /nodefaultlib /machine:${machine}
    /out:${OUTPUT} /implib:${out_dir}/${out_name}-import.lib ${object} ${IMPORT_LIBRARY}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lld-link failed for ${OUTPUT}")
endif()
