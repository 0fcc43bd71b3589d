# What keeps a cold build cheap: a fast linker and line-table debug info.

# The linker: mold, else lld, when the compiler can drive it; the toolchain's
# default otherwise. VANTOR_LINKER=default keeps the default linker.
set(VANTOR_LINKER "auto" CACHE STRING "Linker: auto (mold, then lld), mold, lld or default")
if(NOT VANTOR_LINKER STREQUAL "default")
    include(CheckLinkerFlag)
    if(VANTOR_LINKER STREQUAL "auto")
        set(_vantor_linkers mold lld)
    else()
        set(_vantor_linkers ${VANTOR_LINKER})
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
