# 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64); tests run
# under Wine (wine64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(HEAPFUNNEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(HEAPFUNNEL_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
