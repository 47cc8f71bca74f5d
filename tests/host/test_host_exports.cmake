# Export lists of the Windows test host variants. A 32-bit Windows virtual
# machine exports its stdcall entry points decorated (_Name@N), which mingw's
# own decoration (Name@N) is not, so the list renames them. The PLAIN_NAMES
# variant exports them undecorated instead, as 64-bit Windows does always.
set(test_host_control_functions
  testHostReset testHostRefuseNext testHostRefuseCallsite testHostRefuseRandomly
  testHostSetProcessorCount testHostReallocInPlace testHostPlaceNext testHostArenaBase
  testHostCallCount testHostCallAt testHostStats testHostCategoryStats testHostOwns
  testHostOnReallocRelease)

# heapfunnel_test_host_def(FILE [definitions...]): the definitions are the
# variant's compile definitions (TEST_HOST_WITHOUT_FREE and so on).
function(heapfunnel_test_host_def file)
  # Name@bytes of arguments, as stdcall decorates it on 32-bit Windows.
  set(entry_points JVM_RawAllocateInCategory@12 JVM_RawReallocInCategory@16
    JVM_RawCallocInCategory@16)
  if(NOT TEST_HOST_WITHOUT_FREE IN_LIST ARGN)
    list(APPEND entry_points JVM_RawFree@4)
  endif()
  if(NOT TEST_HOST_WITHOUT_PROCESSOR_COUNT IN_LIST ARGN)
    list(APPEND entry_points JVM_ActiveProcessorCount@0)
  endif()

  set(content "LIBRARY jvm.dll\nEXPORTS\n")
  foreach(entry IN LISTS entry_points)
    string(REGEX REPLACE "@.*" "" plain ${entry})
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      string(APPEND content "  ${plain}\n")
    elseif(TEST_HOST_PLAIN_NAMES_ONLY IN_LIST ARGN)
      string(APPEND content "  ${plain} = ${entry}\n")
    else()
      string(APPEND content "  _${entry} = ${entry}\n")
    endif()
  endforeach()
  foreach(name IN LISTS test_host_control_functions)
    string(APPEND content "  ${name}\n")
  endforeach()

  # Rewritten only when it changes, so a reconfigure relinks nothing.
  file(WRITE ${file}.new "${content}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()
