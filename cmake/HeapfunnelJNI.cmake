# heapfunnel_jni: the JDK's jni.h, as an interface target. JNI_JVM_LIBRARY
# (the JDK's own libjvm) is found too, for the tests that start a real JVM.
if(TARGET heapfunnel_jni)
  return()
endif()
add_library(heapfunnel_jni INTERFACE)

if(WIN32)
  message(FATAL_ERROR "Windows JNI headers are not set up yet")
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
  find_package(JNI REQUIRED COMPONENTS JVM)
  target_include_directories(heapfunnel_jni INTERFACE ${JNI_INCLUDE_DIRS})
  set(HEAPFUNNEL_JVM_LIBRARY ${JAVA_JVM_LIBRARY} CACHE FILEPATH "The JDK's libjvm, for real-JVM tests")
endif()
