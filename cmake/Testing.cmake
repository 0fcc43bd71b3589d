# Test helpers. Every test runs through scripts/run-test, which gives it its own
# HOME and XDG folders; DBUS adds a private session bus, XVFB the run's display.
#
#   vantor_add_test(NAME <name> COMMAND <target-or-program> [args...]
#                   LABELS <labels...> [DBUS] [XVFB | OWN_XVFB] [PRIVATE_FILES]
#                   [TIMEOUT <s>] [ENVIRONMENT <k=v>...])
#   vantor_qt_test(<name> SOURCES <files...> LIBS <libs...> LABELS <labels...> [DBUS]
#                  [XVFB | OWN_XVFB])
# OWN_XVFB gives the test a display and tray host of its own. PRIVATE_FILES runs
# it with umask 022 and fails it when a file it left is readable by others
# (scripts/run-test --private-files).
#   vantor_gtest(<name> SOURCES <files...> LIBS <libs...> LABELS <labels...> [DBUS])

# Test code builds with light optimisation and line tables only: a third of the
# compile time of the release flags' -O2 -g, and backtraces still name file and
# line. Called first in every tests folder; it covers every target made there.
set(VANTOR_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O1>" "$<$<CONFIG:RelWithDebInfo>:-g1>")
macro(vantor_test_directory)
    add_compile_options(${VANTOR_TEST_COMPILE_OPTIONS})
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
    cmake_parse_arguments(T "DBUS;XVFB;OWN_XVFB;PRIVATE_FILES" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
    set(wrapper ${PROJECT_SOURCE_DIR}/scripts/run-test)
    set(opts)
    if(T_DBUS)
        list(APPEND opts --dbus)
    endif()
    if(T_PRIVATE_FILES)
        list(APPEND opts --private-files)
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

# Precompiled headers for the test programs. Every executable of a tests folder
# that links Google Test or Qt Test directly, and has no precompiled header of
# its own, reuses a header built once for the whole tree. A header is only
# valid with the flags and definitions it was made with, so each is made by a
# small program of its own that links what its users link and builds with the
# tests folders' flags:
#   gtest        Google Test and Google Mock;
#   gtest_boost  those and the Boost (Log, Asio, Signals2, Date-Time, Property
#                Tree, Filesystem) and OpenSSL headers that most of Meshkeeper's
#                tests pull in, for the programs on Meshkeeper's library (its
#                Boost definitions);
#   gtest_qt     Google Test and Google Mock for programs that reach Qt (whose
#                targets make their users position-independent code);
#   qttest       QtCore with the parts of Qt Test, QtGui, QtWidgets and QtNetwork
#                that the test headers pull in. It leaves out the headers that
#                look at which Qt modules a program links (QT_WIDGETS_LIB and
#                its kind), so it fits every Qt test whatever it links.
# A header that no program uses is not made.
function(_vantor_test_pch_donor kind)
    set(donor vantor_${kind}_pch)
    if(TARGET ${donor})
        return()
    endif()
    set(stub ${CMAKE_BINARY_DIR}/test-pch/stub.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_executable(${donor} ${stub})
    target_compile_options(${donor} PRIVATE ${VANTOR_TEST_COMPILE_OPTIONS})
    set_target_properties(${donor} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-pch)
    vantor_warnings(${donor})
    set(gtest_headers <gtest/gtest.h> <gmock/gmock.h>)
    if(kind STREQUAL "gtest")
        target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
        target_precompile_headers(${donor} PRIVATE ${gtest_headers})
    elseif(kind STREQUAL "gtest_boost")
        target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock meshkeeper_core)
        target_precompile_headers(${donor} PRIVATE ${gtest_headers}
            <boost/log/sources/severity_channel_logger.hpp> <boost/log/trivial.hpp>
            <boost/log/sources/record_ostream.hpp>
            <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/post.hpp>
            <boost/asio/io_context_strand.hpp> <boost/asio/executor_work_guard.hpp>
            <boost/asio/ip/tcp.hpp> <boost/signals2/signal.hpp>
            <boost/date_time/posix_time/posix_time.hpp> <boost/property_tree/ptree.hpp>
            <boost/filesystem.hpp> <boost/thread/thread.hpp> <openssl/evp.h> <openssl/x509.h>)
    elseif(kind STREQUAL "gtest_qt")
        target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock Qt5::Core)
        target_precompile_headers(${donor} PRIVATE ${gtest_headers})
    else()
        target_link_libraries(${donor} PRIVATE Qt5::Test Qt5::Widgets Qt5::Network)
        target_precompile_headers(${donor} PRIVATE
            <QtCore/QtCore> <QtTest/qtestcase.h> <QtTest/qsignalspy.h> <QtTest/qtestdata.h>
            <QtTest/qbenchmark.h> <QtTest/qtesteventloop.h>
            <QtGui/qcolor.h> <QtGui/qicon.h> <QtGui/qimage.h> <QtGui/qpixmap.h> <QtGui/qregion.h>
            <QtGui/qvector2d.h> <QtGui/qvector3d.h> <QtGui/qvector4d.h> <QtGui/qwindow.h>
            <QtWidgets/qapplication.h> <QtWidgets/qwidget.h> <QtWidgets/qsizepolicy.h>
            <QtNetwork/qhostaddress.h> <QtNetwork/qnetworkcookie.h> <QtNetwork/qnetworkreply.h>)
    endif()
endfunction()

# Called once, after every folder was added.
function(vantor_precompile_test_headers)
    vantor_targets_without_pch(EXECUTABLE TESTS programs)
    foreach(target IN LISTS programs)
        get_target_property(libs ${target} LINK_LIBRARIES)
        vantor_compile_closure(${target} closure)
        if("GTest::gtest" IN_LIST libs)
            if("Qt5::Core" IN_LIST closure)
                set(kind gtest_qt)
            elseif("meshkeeper_core" IN_LIST closure)
                set(kind gtest_boost)
            else()
                set(kind gtest)
            endif()
        elseif("Qt5::Test" IN_LIST libs)
            set(kind qttest)
        else()
            continue()
        endif()
        _vantor_test_pch_donor(${kind})
        target_precompile_headers(${target} REUSE_FROM vantor_${kind}_pch)
        # The tests include their own moc output, so moc's collection file is
        # empty: loading the header would cost it a second.
        get_target_property(automoc ${target} AUTOMOC)
        if(automoc)
            get_target_property(bin ${target} BINARY_DIR)
            set_source_files_properties(${bin}/${target}_autogen/mocs_compilation.cpp
                TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
    # The Qt fixture libraries of the tests folders (the roads, shared
    # fixtures) parse the same Qt headers in every file: those that reach
    # QtWidgets reuse the Qt Test header too.
    vantor_targets_without_pch(STATIC_LIBRARY TESTS libraries)
    foreach(target IN LISTS libraries)
        get_target_property(sources ${target} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.cpp$")
        vantor_compile_closure(${target} closure)
        if(NOT sources OR NOT "Qt5::Widgets" IN_LIST closure)
            continue()
        endif()
        _vantor_test_pch_donor(qttest)
        target_precompile_headers(${target} REUSE_FROM vantor_qttest_pch)
        # The header was made with Qt Test's definitions (no link to it needed).
        target_compile_definitions(${target} PRIVATE
            $<TARGET_PROPERTY:Qt5::Test,INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
endfunction()
