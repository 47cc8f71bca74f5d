# heapfunnel_jvm_unavailable_reason(OUT LIBRARY): sets OUT to why the JDK's
# libjvm at LIBRARY cannot be loaded by this build's programs, or to "" when
# it can. Debian installs a JDK of the machine's own architecture only, so a
# -m32 build on x86_64 finds a 64-bit libjvm.so; the ELF class byte
# (EI_CLASS: 1 for 32-bit, 2 for 64-bit) tells.
function(heapfunnel_jvm_unavailable_reason out library)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  if(NOT EXISTS "${library}")
    set(reason "no JDK libjvm.so was found (HEAPFUNNEL_JVM_LIBRARY)")
  else()
    file(READ "${library}" elf_class OFFSET 4 LIMIT 1 HEX)
    if(elf_class STREQUAL "01")
      set(jvm_bits 32)
    elseif(elf_class STREQUAL "02")
      set(jvm_bits 64)
    else()
      set(jvm_bits "?")
    endif()
    if(jvm_bits STREQUAL bits)
      set(reason "")
    else()
      set(reason "no ${bits}-bit JDK is installed: ${library} is a ${jvm_bits}-bit module")
    endif()
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()
