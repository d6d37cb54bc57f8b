# Fails when OBJECTS (object files or an archive) reference any symbol other
# than a C routine exported by the platform library PLATFORM, a memory or
# string primitive, or the compiler's own runtime.
#   cmake -DNM=nm -DPLATFORM=libvokplatform.a -DOBJECTS=libvokdriver.a [-DSANITIZE=ON] -P this
# References between the objects themselves (one driver module calling
# another) are allowed.
cmake_minimum_required(VERSION 3.25)
set(primitives memcpy memmove memset memcmp bcmp strlen strcmp strncmp wcslen)
set(toolchain _GLOBAL_OFFSET_TABLE_ __x86.get_pc_thunk.ax __x86.get_pc_thunk.bx
    __x86.get_pc_thunk.cx __x86.get_pc_thunk.dx __x86.get_pc_thunk.si
    __x86.get_pc_thunk.di __x86.get_pc_thunk.bp
    __udivdi3 __divdi3 __umoddi3 __moddi3 __udivmoddi4 __divmoddi4)

execute_process(COMMAND ${NM} -g --defined-only ${PLATFORM}
                OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the exports of ${PLATFORM}")
endif()
# Routines (T, W, and i: one of several versions chosen when the program is
# loaded) and the data the interface exports, such as the thread record its
# inline routines read (B, D).
string(REGEX MATCHALL "[ \t][TtWwBDi] [A-Za-z_@][A-Za-z0-9_@.]*" exported "${exported}")
set(platform_routines "")
foreach(line IN LISTS exported)
  string(REGEX REPLACE "^[ \t][TtWwBDi] " "" name "${line}")
  if(NOT name MATCHES "^_Z")   # C++ host interface of the platform: not for the driver
    list(APPEND platform_routines "${name}")
  endif()
endforeach()

separate_arguments(objects UNIX_COMMAND "${OBJECTS}")
execute_process(COMMAND ${NM} -u ${objects} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${OBJECTS}")
endif()
string(REGEX MATCHALL "U [^\n]+" undefined "${undefined}")

execute_process(COMMAND ${NM} --defined-only ${objects} OUTPUT_VARIABLE own RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${OBJECTS}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z] [^\n]+" own "${own}")
set(own_symbols "")
foreach(line IN LISTS own)
  string(REGEX REPLACE "^[ \t][A-Za-z] " "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND own_symbols "${name}")
endforeach()

set(foreign "")
foreach(line IN LISTS undefined)
  string(REGEX REPLACE "^U " "" name "${line}")
  string(STRIP "${name}" name)
  if(name IN_LIST platform_routines OR name IN_LIST primitives OR name IN_LIST toolchain
     OR name IN_LIST own_symbols)
    continue()
  endif()
  if(SANITIZE AND name MATCHES "^__(asan|ubsan|sanitizer)_")
    continue()
  endif()
  # UBSan's indirect-call check compares function type information.
  if(SANITIZE AND name STREQUAL "_ZTVN10__cxxabiv120__function_type_infoE")
    continue()
  endif()
  list(APPEND foreign "${name}")
endforeach()
list(REMOVE_DUPLICATES foreign)
if(foreign)
  list(JOIN foreign ", " text)
  message(FATAL_ERROR "foreign symbol(s) referenced by ${OBJECTS}: ${text}")
endif()
list(LENGTH undefined count)
message(STATUS "driver symbols: ${count} references, all to platform routines or primitives")
