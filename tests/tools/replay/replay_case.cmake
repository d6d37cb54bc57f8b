# One replay through vokhost, checked: its exit status and output, and the
# captures it wrote against the ones tcpdump writes from the same input.
#   -DVOKHOST=path -DARGS="..." -DEXIT=n [-DOUTPUT=regex;...]
#   [-DCAPGEN=path -DGENERATE="OUT.pcap FRAMES [SEED [GAP]]"]   a capture generated first
#   [-DTCPDUMP=path -DTCPDUMP_IN=file -DTCPDUMP_OUT=file -DTCPDUMP_ARGS="..." -DFILTER="expression"]
#   [-DSAME="a.pcap;b.pcap"]    two files that must be equal byte for byte
#   [-DREMOVE="file;..."]       removed when the case passes (large generated files)
if(GENERATE)
  separate_arguments(generate UNIX_COMMAND "${GENERATE}")
  execute_process(COMMAND ${CAPGEN} ${generate} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "capgen ${GENERATE} failed (${rc}): ${err}")
  endif()
endif()

separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${VOKHOST} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc STREQUAL "${EXIT}")
  message(FATAL_ERROR "vokhost exited with ${rc}, expected ${EXIT}")
endif()
foreach(pattern IN LISTS OUTPUT)
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "output lacks: ${pattern}")
  endif()
endforeach()

if(TCPDUMP_OUT)
  if(NOT TCPDUMP)
    message(FATAL_ERROR "tcpdump is not installed: scripts/install-deps.sh installs it")
  endif()
  separate_arguments(extra UNIX_COMMAND "${TCPDUMP_ARGS}")
  execute_process(COMMAND ${TCPDUMP} -r ${TCPDUMP_IN} -w ${TCPDUMP_OUT} ${extra} ${FILTER}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  # tcpdump stops with 1 at a damaged record, after writing what came before.
  if(NOT rc EQUAL 0 AND NOT err MATCHES "truncated dump file")
    message(FATAL_ERROR "tcpdump failed (${rc}): ${err}")
  endif()
endif()

if(SAME)
  list(GET SAME 0 a)
  list(GET SAME 1 b)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    file(SIZE ${a} size_a)
    file(SIZE ${b} size_b)
    message(FATAL_ERROR "${a} (${size_a} bytes) and ${b} (${size_b} bytes) differ")
  endif()
endif()

foreach(file IN LISTS REMOVE)
  file(REMOVE ${file})
endforeach()
