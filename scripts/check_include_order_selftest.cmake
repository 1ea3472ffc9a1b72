# The include-order check against planted trees: a copy of the real folder order with one file
# each, and whether the check must refuse it.
#
#   cmake -DROOT=<source tree> -DWORK=<scratch dir> -P scripts/check_include_order_selftest.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -DWORK=<scratch dir> -P check_include_order_selftest.cmake")
endif()

# name | file in the planted tree | its include line | must fail | text the refusal names
set(cases
  "upward|caster/base/Planted.h|#include \"caster/ntrip/CNtripService.h\"|1|caster/base/Planted.h"
  "upward-indented|caster/engine/Planted.cpp|  #  include \"caster/app/Caster.h\"|1|engine comes before app"
  "unknown-folder|caster/web/Planted.h|#include \"caster/nowhere/X.h\"|1|caster/nowhere is not a built folder"
  "downward|caster/console/Planted.cpp|#include \"caster/base/LogText.h\"|0|"
  "same-folder|caster/relay/Planted.cpp|#include \"caster/relay/RelayTable.h\"|0|"
  "not-caster|caster/base/Planted.cpp|#include \"logging/mlog.h\"|0|")

set(failed "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include)
  list(GET fields 3 mustFail)
  list(GET fields 4 expected)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(COPY "${ROOT}/caster/CMakeLists.txt" DESTINATION "${tree}/caster")
  file(WRITE "${tree}/${file}" "// planted\n${include}\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CMAKE_CURRENT_LIST_DIR}/check_include_order.cmake"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(mustFail AND rc EQUAL 0)
    string(APPEND failed "  ${name}: accepted\n")
  elseif(NOT mustFail AND NOT rc EQUAL 0)
    string(APPEND failed "  ${name}: refused:\n${err}\n")
  elseif(mustFail AND NOT err MATCHES "${expected}")
    string(APPEND failed "  ${name}: the refusal does not name \"${expected}\":\n${err}\n")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()

if(failed)
  message(FATAL_ERROR "the include-order check misjudged planted trees:\n${failed}")
endif()
