# Runs the registry call-log program of two builds that differ only in the
# bucket table size, with the same processor count, and fails unless they
# wrote the same log.
#   -DFIRST=... -DSECOND=... -DPROCESSORS=... -DWORK_DIR=...
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(which FIRST SECOND)
  execute_process(COMMAND ${${which}} ${PROCESSORS} ${WORK_DIR}/${which}.log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${${which}} failed: ${rc}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/FIRST.log ${WORK_DIR}/SECOND.log
  RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the host's call logs differ: ${WORK_DIR}/FIRST.log ${WORK_DIR}/SECOND.log")
endif()
file(STRINGS ${WORK_DIR}/FIRST.log host_lines REGEX "^host ")
list(LENGTH host_lines calls)
if(calls LESS 10)
  message(FATAL_ERROR "the log holds only ${calls} host calls; the sequence no longer exercises the pools")
endif()
message(STATUS "identical logs, ${calls} host calls")
