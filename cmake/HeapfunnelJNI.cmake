# heapfunnel_jni: the JDK's jni.h, as an interface target. With the tests, the
# JDK's own libjvm is found too (HEAPFUNNEL_JVM_LIBRARY), to start a real JVM.
if(TARGET heapfunnel_jni)
  return()
endif()
add_library(heapfunnel_jni INTERFACE)

if(WIN32)
  # jni.h is the same on every platform, so the build machine's JDK gives it
  # even when it is not a Windows JDK; the Windows ABI part (jni_md.h) is the
  # project's own. Outside the cross toolchain's root, hence NO_CMAKE_FIND_ROOT_PATH.
  set(jni_hints)
  if(DEFINED ENV{JAVA_HOME})
    list(APPEND jni_hints $ENV{JAVA_HOME}/include)
  endif()
  find_program(HEAPFUNNEL_JAVAC javac)
  if(HEAPFUNNEL_JAVAC)
    file(REAL_PATH ${HEAPFUNNEL_JAVAC} javac_real)
    get_filename_component(java_bin ${javac_real} DIRECTORY)
    get_filename_component(java_home ${java_bin} DIRECTORY)
    list(APPEND jni_hints ${java_home}/include)
  endif()
  find_path(HEAPFUNNEL_JNI_INCLUDE_DIR jni.h
    HINTS ${jni_hints}
    PATHS /usr/lib/jvm/default-java/include /usr/lib/jvm/java-17-openjdk-amd64/include
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  target_include_directories(heapfunnel_jni INTERFACE
    ${HEAPFUNNEL_JNI_INCLUDE_DIR} ${CMAKE_CURRENT_LIST_DIR}/jni-windows)
else()
  if(NOT DEFINED ENV{JAVA_HOME})
    # Point FindJNI at the JDK that provides javac on PATH.
    find_program(HEAPFUNNEL_JAVAC javac)
    if(HEAPFUNNEL_JAVAC)
      file(REAL_PATH ${HEAPFUNNEL_JAVAC} javac_real)
      get_filename_component(java_bin ${javac_real} DIRECTORY)
      get_filename_component(JAVA_HOME ${java_bin} DIRECTORY)
    endif()
  endif()
  # The library needs jni.h only; libjvm only for the tests that start a JVM.
  if(HEAPFUNNEL_BUILD_TESTS)
    find_package(JNI REQUIRED COMPONENTS JVM)
  else()
    find_package(JNI REQUIRED OPTIONAL_COMPONENTS JVM)
  endif()
  target_include_directories(heapfunnel_jni INTERFACE ${JNI_INCLUDE_DIRS})
  if(HEAPFUNNEL_BUILD_TESTS)
    set(HEAPFUNNEL_JVM_LIBRARY ${JAVA_JVM_LIBRARY} CACHE FILEPATH "The JDK's libjvm, for real-JVM tests")
  endif()
endif()
