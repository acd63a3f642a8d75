# Decompresses the default network for embedding:
#   cmake -DZSTD=zstd -DINPUT=nn-x.nnue.zst -DOUTPUT=dir/nn-x.nnue -P decompress_network.cmake
# A network named nn-<hex>.nnue must have a SHA-256 starting with those digits, so that a stale or
# damaged compressed copy fails the build instead of being built in. The file appears only whole.
foreach(var ZSTD INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "decompress_network.cmake needs -D${var}=...")
  endif()
endforeach()

set(partial ${OUTPUT}.part)
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${ZSTD} -d -q -f ${INPUT} -o ${partial} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "cannot decompress ${INPUT} (zstd: ${status})")
endif()

get_filename_component(name ${OUTPUT} NAME)
if(name MATCHES "^nn-([0-9a-f]+)\\.nnue$")
  set(expected ${CMAKE_MATCH_1})
  string(LENGTH ${expected} digits)
  file(SHA256 ${partial} hash)
  string(SUBSTRING ${hash} 0 ${digits} actual)
  if(NOT actual STREQUAL expected)
    file(REMOVE ${partial})
    message(FATAL_ERROR "${INPUT} decompresses to a network whose SHA-256 starts ${actual}, not ${expected}")
  endif()
endif()
file(RENAME ${partial} ${OUTPUT})
# zstd gives the file the compressed copy's time; the build needs it newer than its inputs
file(TOUCH_NOCREATE ${OUTPUT})
