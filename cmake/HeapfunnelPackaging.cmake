# Packages of what `cmake --install` gives, made with CPack (the package-*
# presets): on Linux a .tar.gz and a .deb, for Windows (cross-built with
# mingw-w64) a .zip per width with a short README beside the library.
set(CPACK_PACKAGE_NAME heapfunnel)
set(CPACK_PACKAGE_VENDOR heapfunnel)
set(CPACK_PACKAGE_CONTACT "heapfunnel developers <heapfunnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Allocation wrappers that route native memory to a Java virtual machine's categorised allocator")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package-readme-windows.txt DESTINATION . RENAME README.txt)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # The C library and libstdc++ versions the build used, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
