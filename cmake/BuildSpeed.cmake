# What keeps a cold build cheap: a fast linker and line-table debug info.

# The linker: mold 2.4 or later when the compiler can drive it, the toolchain's
# default otherwise. lld 14 (Debian 12's) is not chosen on its own: programs it
# links here abort while unwinding an exception thrown through the D-Bus library.
# VANTOR_LINKER=default keeps the default linker.
set(VANTOR_LINKER "auto" CACHE STRING "Linker: auto (mold 2.4 or later), mold, lld or default")
if(NOT VANTOR_LINKER STREQUAL "default")
    include(CheckLinkerFlag)
    if(VANTOR_LINKER STREQUAL "auto")
        set(_vantor_linkers mold)
    else()
        set(_vantor_linkers ${VANTOR_LINKER})
    endif()
    # mold before 2.4 can lay a program's read-only-after-relocation segment out
    # over its thread-local data: such a program, seemingly at random after any
    # change, does not start ("cannot apply additional memory protection after
    # relocation"). An older mold is passed over.
    find_program(VANTOR_MOLD mold)
    if(VANTOR_MOLD AND VANTOR_LINKER STREQUAL "auto")
        execute_process(COMMAND ${VANTOR_MOLD} --version OUTPUT_VARIABLE _vantor_mold_version
                        ERROR_QUIET)
        string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" _vantor_mold_version
                     "${_vantor_mold_version}")
        if(_vantor_mold_version VERSION_LESS 2.4)
            message(STATUS "mold ${_vantor_mold_version} is older than 2.4: not used")
            list(REMOVE_ITEM _vantor_linkers mold)
        endif()
    endif()
    foreach(_linker IN LISTS _vantor_linkers)
        check_linker_flag(CXX "-fuse-ld=${_linker}" VANTOR_HAVE_LINKER_${_linker})
        if(VANTOR_HAVE_LINKER_${_linker})
            add_link_options(-fuse-ld=${_linker})
            message(STATUS "Linking with ${_linker}")
            break()
        endif()
    endforeach()
endif()

# Release builds with debug info carry line tables only (-g1): backtraces and
# addr2line still name function, file and line, while compiling and linking
# the full variable and type information cost a good part of the build.
# VANTOR_FULL_DEBUG_INFO=ON brings back the full -g for a debugging session.
option(VANTOR_FULL_DEBUG_INFO "Full debug info (-g) in RelWithDebInfo builds" OFF)
if(NOT VANTOR_FULL_DEBUG_INFO)
    add_compile_options("$<$<CONFIG:RelWithDebInfo>:-g1>")
endif()

# <folder> and every folder added under it, for passes over the targets made there.
function(vantor_folders_under folder out)
    set(found)
    set(pending ${folder})
    while(pending)
        list(POP_FRONT pending dir)
        list(APPEND found ${dir})
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND pending ${subdirs})
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets whose compile usage requirements (definitions, options) reach
# <target>: its link libraries, followed through their interface link libraries,
# leaving out link-only entries and other generator expressions.
function(vantor_compile_closure target out)
    set(seen)
    get_target_property(pending ${target} LINK_LIBRARIES)
    while(pending)
        list(POP_FRONT pending lib)
        if(lib MATCHES "^\\$<" OR NOT TARGET ${lib} OR lib IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${lib})
        get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
        if(more)
            list(APPEND pending ${more})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Programs that no test and no demo runs (benchmarks) stay out of the default
# build; the aggregate target builds every program of the folder.
#   vantor_add_on_request_directory(<folder> <aggregate-target>)
function(vantor_add_on_request_directory folder aggregate)
    add_subdirectory(${folder} EXCLUDE_FROM_ALL)
    vantor_folders_under(${CMAKE_CURRENT_SOURCE_DIR}/${folder} dirs)
    set(programs)
    foreach(dir IN LISTS dirs)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                list(APPEND programs ${target})
            endif()
        endforeach()
    endforeach()
    add_custom_target(${aggregate} DEPENDS ${programs})
endfunction()

# The targets of <type> (EXECUTABLE, STATIC_LIBRARY) that have no precompiled
# header of their own, made in the tests folders (TESTS) or outside them (PROGRAMS).
function(vantor_targets_without_pch wanted where out)
    set(marker)
    if(VANTOR_TEST_COMPILE_OPTIONS)
        list(GET VANTOR_TEST_COMPILE_OPTIONS 0 marker)
    endif()
    set(found)
    vantor_folders_under(${PROJECT_SOURCE_DIR} dirs)
    foreach(dir IN LISTS dirs)
        get_property(options DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
        set(in_tests FALSE)
        if(marker AND marker IN_LIST options)
            set(in_tests TRUE)
        endif()
        if((where STREQUAL "TESTS" AND NOT in_tests) OR (where STREQUAL "PROGRAMS" AND in_tests))
            continue()
        endif()
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(own ${target} PRECOMPILE_HEADERS)
            get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
            if(type STREQUAL wanted AND NOT own AND NOT reused)
                list(APPEND found ${target})
            endif()
        endforeach()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# The Qt libraries of the programs share one precompiled header of the Qt
# headers most of their files include, made once by a small library of its own
# with the same flags. Any static library outside the tests folders that
# reaches Qt's usage requirements, has three or more C++ files and no
# precompiled header of its own reuses it. The header leaves out what looks at
# which Qt modules a target links, so it fits every such library. Called once,
# after every folder was added.
function(vantor_precompile_qt_headers)
    set(donor vantor_qt_pch)
    vantor_targets_without_pch(STATIC_LIBRARY PROGRAMS libraries)
    foreach(target IN LISTS libraries)
        get_target_property(sources ${target} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.cpp$")
        list(LENGTH sources count)
        vantor_compile_closure(${target} closure)
        if(count LESS 3 OR NOT "Qt5::Core" IN_LIST closure)
            continue()
        endif()
        if(NOT TARGET ${donor})
            set(stub ${CMAKE_BINARY_DIR}/qt-pch/stub.cpp)
            file(CONFIGURE OUTPUT ${stub} CONTENT "void vantor_qt_pch() {}\n")
            add_library(${donor} STATIC ${stub})
            target_link_libraries(${donor} PRIVATE Qt5::Widgets Qt5::Network)
            target_precompile_headers(${donor} PRIVATE
                <QtCore/qobject.h> <QtCore/qstring.h> <QtCore/qbytearray.h>
                <QtCore/qvariant.h> <QtCore/qjsonobject.h> <QtCore/qjsonarray.h>
                <QtCore/qjsondocument.h> <QtCore/qurl.h> <QtCore/qtimer.h>
                <QtCore/qdatetime.h> <QtCore/qfile.h> <QtCore/qdir.h> <QtCore/qmap.h>
                <QtCore/qhash.h> <QtCore/qsettings.h> <QtCore/qprocess.h>
                <QtGui/qicon.h> <QtGui/qpixmap.h> <QtWidgets/qwidget.h>
                <QtWidgets/qapplication.h> <QtNetwork/qnetworkaccessmanager.h>
                <QtNetwork/qnetworkreply.h> <QtNetwork/qnetworkrequest.h>)
            vantor_warnings(${donor})
        endif()
        target_precompile_headers(${target} REUSE_FROM ${donor})
    endforeach()
endfunction()
