# Helpers shared by every directory.
#
# corvane_test(NAME SOURCES ... LIBS ... [LABELS ...])
#   A GoogleTest binary registered with ctest as one test. Labels: unit (default),
#   integration, slow, tsan (also run in the thread-sanitizer build).
# corvane_fuzzer(NAME SOURCES ... LIBS ... [SEEDS dir])
#   A libFuzzer target, built only with -DCORVANE_FUZZ=ON (clang); ctest runs it
#   for CORVANE_FUZZ_SECONDS as a smoke run (label fuzz).

add_custom_target(fuzzers)

# corvane_version.h: CORVANE_VERSION, the project version, for the programs' --version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/corvane_version.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)

function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(CORVANE_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CORVANE_DATA_DIR="${CORVANE_DATA_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(name MATCHES "${CORVANE_IOURING_TWINS}" AND NOT name MATCHES "${CORVANE_IOURING_TWINS_EXCEPT}")
    # Deferred to the end of the directory, so that labels set after this call are copied too.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_iouring_twin [[${name}]])")
  endif()
endfunction()

# The engine, service and program tests run on both backends: the original with
# CORVANE_TEST_BACKEND=epoll, the twin <name>_iouring (the same binary, the original's labels and
# "iouring") with CORVANE_TEST_BACKEND=iouring (tests/support/TestBackend.h). The port's own tests cover both
# backends in one binary and have no twin; TLS tests run on epoll whatever is asked.
set(CORVANE_IOURING_TWINS "^(caster_engine_|caster_ntrip_|caster_relay_.*_integration_test|caster_app_|hostile_)")
set(CORVANE_IOURING_TWINS_EXCEPT "(io_port|proxy_header|tls|request_parser|login_guard)")
function(corvane_iouring_twin name)
  get_test_property(${name} LABELS labels)
  get_test_property(${name} TIMEOUT timeout)
  # The original runs on epoll whatever auto would pick, so that both backends stay covered.
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT CORVANE_TEST_BACKEND=epoll)
  add_test(NAME ${name}_iouring COMMAND ${name})
  set_tests_properties(${name}_iouring PROPERTIES LABELS "${labels};iouring" TIMEOUT ${timeout}
                       ENVIRONMENT CORVANE_TEST_BACKEND=iouring)
endfunction()

function(corvane_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  set(seeds "")
  if(F_SEEDS)
    set(seeds "${F_SEEDS}")
  endif()
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${CORVANE_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 '${corpus}' ${seeds}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The test directories of the caster's libraries: every *_test.cpp of the calling directory is
# one test binary <prefix>_<name> linked with lib.
#   *_tsan_test.cpp        also runs in the thread-sanitizer build (labels unit;tsan)
#   *_integration_test.cpp labelled integration; built after the caster program, which it may run
#   *_fuzz.cpp             libFuzzer targets (fuzz build only)
function(corvane_test_directory prefix lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(labels unit)
    if(name MATCHES "_tsan_test$")
      set(labels "unit;tsan")
    elseif(name MATCHES "_integration_test$")
      set(labels integration)
    endif()
    corvane_test(${prefix}_${name} SOURCES ${src} LIBS ${lib} LABELS ${labels})
    if(name MATCHES "_integration_test$" AND TARGET ${prefix}_${name} AND TARGET CorvaneNtripCaster)
      add_dependencies(${prefix}_${name} CorvaneNtripCaster)
    endif()
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(name ${src} NAME_WE)
    corvane_fuzzer(${name} SOURCES ${src} LIBS ${lib})
  endforeach()
endfunction()

# corvane_library(NAME [DEPS lib ...] [EXCLUDE file.cpp ...])
#   A static library of every .cpp in the calling directory (a file pair is a class). Its one
#   include root is the source tree: code includes "caster/<folder>/<Header>.h" across folders.
function(corvane_library name)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS} Threads::Threads)
endfunction()
