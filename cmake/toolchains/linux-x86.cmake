# 32-bit x86 Linux on an x86_64 Debian machine: gcc -m32 (g++-multilib), with
# the i386 builds of the dependencies (packages named ":i386"). The programs
# run on the build machine as they are, so this is not cross compiling.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# find_library and find_package look in /usr/lib/i386-linux-gnu, and never
# in the machine's own x86_64 directory.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config reads only the i386 .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
