# Fails unless every ELF program and library under DIR is 32-bit x86.
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${DIR}/*")
set(checked 0)
foreach(f IN LISTS candidates)
  # Tests running beside this one make and remove files of their own (a
  # FIFO, registry files, captures, control sockets): never ELF, and reading
  # one may fail.
  if(f MATCHES "/CMakeFiles/" OR f MATCHES "\\.(o|a|txt|cmake|ninja|json|reg|pcap|log)$" OR f MATCHES "\\.sock"
     OR NOT EXISTS "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 5 HEX)
  if(NOT magic MATCHES "^7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  if(NOT magic STREQUAL "7f454c4601")
    message(FATAL_ERROR "not a 32-bit ELF file: ${f}")
  endif()
  file(READ "${f}" machine OFFSET 18 LIMIT 2 HEX)
  if(NOT machine STREQUAL "0300")
    message(FATAL_ERROR "not an Intel 80386 ELF file: ${f}")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no ELF file found under ${DIR}")
endif()
message(STATUS "${checked} ELF files, all 32-bit Intel 80386")
