# What the package says about the GPUs a build serves: the oldest NVIDIA
# driver the CUDA major needs, and the compute capabilities (and their GPU
# generations) that the device code carries machine code for.
#
# Sets VELDRUN_MINIMUM_DRIVER, VELDRUN_MACHINE_CODE (e.g. "7.5, 8.0, 9.0"),
# VELDRUN_PTX (e.g. "9.0", or empty) and VELDRUN_GPU_GENERATIONS.

# The oldest driver branch each CUDA major runs on.
set(veldrun_minimum_driver_12 R525)
set(veldrun_minimum_driver_13 R580)
set(VELDRUN_MINIMUM_DRIVER "${veldrun_minimum_driver_${CUDAToolkit_VERSION_MAJOR}}")
if(NOT VELDRUN_MINIMUM_DRIVER)
  message(FATAL_ERROR "Veldrun is packaged for CUDA 12 and 13, not for CUDA ${CUDAToolkit_VERSION}")
endif()

# The architectures the device code is built for, as nvcc expands "all" and
# "all-major": every real architecture it supports, or the lowest of each
# major, and PTX of the newest.
set(real "")
set(virtual "")
foreach(entry IN LISTS CMAKE_CUDA_ARCHITECTURES)
  if(entry MATCHES "^all(-major)?$")
    execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --list-gpu-code OUTPUT_VARIABLE codes RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${CMAKE_CUDA_COMPILER} --list-gpu-code failed")
    endif()
    string(REGEX MATCHALL "sm_[0-9]+\n" codes "${codes}")
    string(REGEX REPLACE "sm_([0-9]+)\n" "\\1" codes "${codes}")
    list(SORT codes COMPARE NATURAL)
    set(majors "")
    set(real_of_entry "")
    foreach(code IN LISTS codes)
      math(EXPR major "${code} / 10")
      if(entry STREQUAL "all" OR NOT major IN_LIST majors)
        list(APPEND real_of_entry ${code})
        list(APPEND majors ${major})
      endif()
    endforeach()
    list(APPEND real ${real_of_entry})
    # PTX of the newest architecture taken.
    list(GET real_of_entry -1 newest)
    list(APPEND virtual ${newest})
  elseif(entry MATCHES "^([0-9]+)-real$")
    list(APPEND real ${CMAKE_MATCH_1})
  elseif(entry MATCHES "^([0-9]+)-virtual$")
    list(APPEND virtual ${CMAKE_MATCH_1})
  elseif(entry MATCHES "^([0-9]+)$")
    list(APPEND real ${CMAKE_MATCH_1})
    list(APPEND virtual ${CMAKE_MATCH_1})
  endif()
endforeach()

# Machine code for X.Y runs on every GPU of compute capability X.Z, Z >= Y.
set(veldrun_generations
  "50:59:Maxwell" "60:69:Pascal" "70:74:Volta" "75:79:Turing" "80:88:Ampere" "89:89:Ada Lovelace"
  "90:99:Hopper" "100:129:Blackwell")
function(veldrun_capability code out)
  math(EXPR major "${code} / 10")
  math(EXPR minor "${code} % 10")
  set(${out} "${major}.${minor}" PARENT_SCOPE)
endfunction()

set(VELDRUN_MACHINE_CODE "")
set(VELDRUN_GPU_GENERATIONS "")
foreach(code IN LISTS real)
  veldrun_capability(${code} capability)
  list(APPEND VELDRUN_MACHINE_CODE ${capability})
  math(EXPR last_of_major "${code} / 10 * 10 + 9")
  foreach(generation IN LISTS veldrun_generations)
    string(REPLACE ":" ";" generation "${generation}")
    list(GET generation 0 first)
    list(GET generation 1 last)
    list(GET generation 2 name)
    # The generation has a GPU this machine code runs on.
    if(NOT (last LESS code OR first GREATER last_of_major) AND NOT name IN_LIST VELDRUN_GPU_GENERATIONS)
      list(APPEND VELDRUN_GPU_GENERATIONS "${name}")
    endif()
  endforeach()
endforeach()
set(VELDRUN_PTX "")
foreach(code IN LISTS virtual)
  veldrun_capability(${code} capability)
  list(APPEND VELDRUN_PTX ${capability})
endforeach()
list(JOIN VELDRUN_MACHINE_CODE ", " VELDRUN_MACHINE_CODE)
list(JOIN VELDRUN_GPU_GENERATIONS ", " VELDRUN_GPU_GENERATIONS)
list(JOIN VELDRUN_PTX ", " VELDRUN_PTX)

# Wraps TEXT into lines of at most 79 columns, as Debian wants a package's
# long description.
function(veldrun_wrap text out)
  string(REPLACE " " ";" words "${text}")
  set(wrapped "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 79)
      string(APPEND wrapped "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND wrapped "${line}")
  set(${out} "${wrapped}" PARENT_SCOPE)
endfunction()
