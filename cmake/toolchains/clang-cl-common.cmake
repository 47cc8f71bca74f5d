# clang-cl and lld-link in MSVC's place (the MSVC ABI); HEAPFUNNEL_CLANG_CL_TARGET
# and CMAKE_SYSTEM_PROCESSOR are set by the including file.
# This machine has no MSVC C runtime, standard library or Windows SDK, so
# only what needs none of them can be built: the library's configuration can
# be checked, and code without a C runtime built (try-compiles make static
# libraries, as no program can be linked).
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_C_COMPILER NAMES clang-cl-14 clang-cl REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl-14 clang-cl REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${HEAPFUNNEL_CLANG_CL_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${HEAPFUNNEL_CLANG_CL_TARGET})
find_program(CMAKE_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 llvm-rc REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt-14 llvm-mt REQUIRED)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
