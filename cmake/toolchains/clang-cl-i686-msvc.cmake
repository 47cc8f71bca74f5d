# 32-bit Windows, MSVC ABI, with clang-cl and lld-link (see clang-cl-common.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(HEAPFUNNEL_CLANG_CL_TARGET i686-pc-windows-msvc)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
