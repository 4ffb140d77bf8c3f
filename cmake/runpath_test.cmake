# A test that every executable and shared library the build makes has a run
# path without an empty or relative entry, which would make the loader search
# the current directory for the libraries it loads. Included last, once every
# target is defined; the installed Veldrun is checked by the install tests.

# Appends to the list named by out the files of the binaries defined in
# directory and in every directory below it.
function(veldrun_collect_binaries directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  set(found ${${out}})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND found "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  foreach(subdirectory IN LISTS subdirectories)
    veldrun_collect_binaries(${subdirectory} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(veldrun_binaries "")
veldrun_collect_binaries(${PROJECT_SOURCE_DIR} veldrun_binaries)
# One argument for the script: the list joined with '|' rather than ';'.
list(JOIN veldrun_binaries "|" veldrun_binary_files)
add_test(NAME binaries_search_no_relative_run_path
  COMMAND ${CMAKE_COMMAND} "-DBINARIES=${veldrun_binary_files}" -P ${PROJECT_SOURCE_DIR}/tests/check_runpath.cmake)
