# Fails when a file of a caster folder includes a header of a folder listed after its own in
# caster/CMakeLists.txt (the folders form layers: each may include only the ones before it).
#
#   cmake -DROOT=<source tree> -P scripts/check_include_order.cmake
#
# The order is read from the one foreach(sub ...) list of caster/CMakeLists.txt, so a new folder
# takes part as soon as it is built. Includes are written "caster/<folder>/<Header>.h"; any other
# form (own folder, logging/, system headers) is not a cross-folder include.
cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_include_order.cmake")
endif()

file(READ "${ROOT}/caster/CMakeLists.txt" lists)
string(REGEX MATCH "foreach\\(sub ([^)]*)\\)" found "${lists}")
if(NOT found)
  message(FATAL_ERROR "${ROOT}/caster/CMakeLists.txt: no foreach(sub ...) list of folders")
endif()
string(REGEX REPLACE "[ \t\r\n]+" ";" order "${CMAKE_MATCH_1}")
list(REMOVE_ITEM order "")

set(violations "")
list(LENGTH order count)
foreach(folder IN LISTS order)
  list(FIND order "${folder}" rank)
  file(GLOB_RECURSE sources "${ROOT}/caster/${folder}/*.h" "${ROOT}/caster/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"caster/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"caster/([^/\"]+)/" ignored "${line}")
      set(target "${CMAKE_MATCH_1}")
      list(FIND order "${target}" targetRank)
      file(RELATIVE_PATH shown "${ROOT}" "${source}")
      string(STRIP "${line}" line)
      if(targetRank EQUAL -1)
        string(APPEND violations "  ${shown}: ${line} (caster/${target} is not a built folder)\n")
      elseif(targetRank GREATER rank)
        string(APPEND violations "  ${shown}: ${line} (${folder} comes before ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  string(REPLACE ";" " < " shownOrder "${order}")
  message(FATAL_ERROR "includes against the folder order ${shownOrder}:\n${violations}")
endif()
message(STATUS "include order: ${count} folders, no include runs upwards")
