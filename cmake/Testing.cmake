# Test helpers. Every test runs through scripts/run-test, which gives it its own
# HOME and XDG folders; DBUS adds a private session bus, XVFB the run's display.
#
#   vantor_add_test(NAME <name> COMMAND <target-or-program> [args...]
#                   LABELS <labels...> [DBUS] [XVFB | OWN_XVFB] [TIMEOUT <s>]
#                   [ENVIRONMENT <k=v>...])
#   vantor_qt_test(<name> SOURCES <files...> LIBS <libs...> LABELS <labels...> [DBUS]
#                  [XVFB | OWN_XVFB])
# OWN_XVFB gives the test a display and tray host of its own.
#   vantor_gtest(<name> SOURCES <files...> LIBS <libs...> LABELS <labels...> [DBUS])

# Test code builds with light optimisation and line tables only: a third of the
# compile time of the release flags' -O2 -g, and backtraces still name file and
# line. Called first in every tests folder; it covers every target made there.
macro(vantor_test_directory)
    add_compile_options("$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endmacro()

set(VANTOR_TEST_ROOT "${CMAKE_BINARY_DIR}/test-homes")
set(VANTOR_XVFB_STATE "${CMAKE_BINARY_DIR}/xvfb/display")
set(VANTOR_DBUS_SERVICE_DIR "${CMAKE_BINARY_DIR}/share/dbus-1/services")
file(MAKE_DIRECTORY "${VANTOR_TEST_ROOT}" "${VANTOR_DBUS_SERVICE_DIR}")

# One Xvfb fixture for the whole build tree, whichever folder asks first.
function(_vantor_ensure_xvfb_fixture)
    get_property(added GLOBAL PROPERTY _vantor_xvfb_fixture_added)
    if(added)
        return()
    endif()
    set_property(GLOBAL PROPERTY _vantor_xvfb_fixture_added TRUE)
    add_test(NAME xvfb-start COMMAND ${PROJECT_SOURCE_DIR}/scripts/xvfb-ctl start ${VANTOR_XVFB_STATE})
    add_test(NAME xvfb-stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/xvfb-ctl stop ${VANTOR_XVFB_STATE})
    set_tests_properties(xvfb-start PROPERTIES FIXTURES_SETUP xvfb LABELS gui)
    set_tests_properties(xvfb-stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS gui)
endfunction()

function(vantor_add_test)
    cmake_parse_arguments(T "DBUS;XVFB;OWN_XVFB" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
    set(wrapper ${PROJECT_SOURCE_DIR}/scripts/run-test)
    set(opts)
    if(T_DBUS)
        list(APPEND opts --dbus)
    endif()
    if(T_XVFB)
        list(APPEND opts --xvfb ${VANTOR_XVFB_STATE})
    elseif(T_OWN_XVFB)
        list(APPEND opts --own-xvfb)
    endif()
    list(GET T_COMMAND 0 first)
    list(REMOVE_AT T_COMMAND 0)
    if(TARGET ${first})
        set(first $<TARGET_FILE:${first}>)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${wrapper} ${opts} -- ${first} ${T_COMMAND})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        LABELS "${T_LABELS}"
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "VANTOR_TEST_ROOT=${VANTOR_TEST_ROOT};VANTOR_DBUS_SERVICE_DIR=${VANTOR_DBUS_SERVICE_DIR};VANTOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENVIRONMENT}")
    if(T_XVFB)
        _vantor_ensure_xvfb_fixture()
        set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED xvfb)
    endif()
endfunction()

function(vantor_qt_test name)
    cmake_parse_arguments(T "DBUS;XVFB;OWN_XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
    set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    vantor_warnings(${name})
    set(flags)
    if(T_DBUS)
        list(APPEND flags DBUS)
    endif()
    foreach(flag XVFB OWN_XVFB)
        if(T_${flag})
            list(APPEND flags ${flag})
        endif()
    endforeach()
    vantor_add_test(NAME ${name} COMMAND ${name} ${T_ARGS} LABELS ${T_LABELS} ${flags}
                    TIMEOUT ${T_TIMEOUT} ENVIRONMENT ${T_ENVIRONMENT})
endfunction()

function(vantor_gtest name)
    cmake_parse_arguments(T "DBUS" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    vantor_warnings(${name})
    set(flags)
    if(T_DBUS)
        list(APPEND flags DBUS)
    endif()
    vantor_add_test(NAME ${name} COMMAND ${name} ${T_ARGS} LABELS ${T_LABELS} ${flags}
                    TIMEOUT ${T_TIMEOUT} ENVIRONMENT ${T_ENVIRONMENT})
endfunction()

# A program that tests start (a peer, a probe); it lands beside the tests.
#   vantor_test_helper(<name> SOURCES <files...> LIBS <libs...>)
function(vantor_test_helper name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    vantor_warnings(${name})
endfunction()
