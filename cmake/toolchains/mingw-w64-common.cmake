# Shared by the mingw-w64 toolchain files; HEAPFUNNEL_MINGW_TRIPLE and
# HEAPFUNNEL_WINE_ARCH are set by the including file.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers, so that std::thread and std::mutex work in the tests.
find_program(CMAKE_C_COMPILER NAMES ${HEAPFUNNEL_MINGW_TRIPLE}-gcc-posix ${HEAPFUNNEL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${HEAPFUNNEL_MINGW_TRIPLE}-g++-posix ${HEAPFUNNEL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${HEAPFUNNEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HEAPFUNNEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the root: builds made with this toolchain are
# installed into ordinary prefixes (CMAKE_PREFIX_PATH) and found there.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# libgcc, libstdc++ and winpthread go into every module, so that the DLLs and
# test programs import nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs and DLLs side by side, so that a test program finds heapfunnel.dll
# the way Windows looks for it: next to the program.
get_property(heapfunnel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT heapfunnel_in_try_compile AND NOT DEFINED CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Tests and test discovery run under Wine, with a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${HEAPFUNNEL_WINE_ARCH} ${CMAKE_BINARY_DIR}/wine-prefix)
