# 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686); tests run
# under Wine (wine32).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(HEAPFUNNEL_MINGW_TRIPLE i686-w64-mingw32)
set(HEAPFUNNEL_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
