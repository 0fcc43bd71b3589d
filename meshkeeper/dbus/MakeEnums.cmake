# Writes the enumerations that the interface definitions carry as annotations
# (com.vantor.Meshkeeper.Enum names one, com.vantor.Meshkeeper.Enum.<name>
# gives a value) into one C++ header:
#   cmake -DOUTPUT=<header> -DINPUTS=<xml;xml...> -P MakeEnums.cmake
set(enums "")
foreach(xml IN LISTS INPUTS)
    if(NOT xml)
        continue()
    endif()
    file(STRINGS ${xml} lines)
    set(current "")
    foreach(line IN LISTS lines)
        if(line MATCHES "<annotation name=\"com\\.vantor\\.Meshkeeper\\.Enum\" value=\"([A-Za-z_][A-Za-z0-9_]*)\"")
            if(current)
                string(APPEND enums "};\n\n")
            endif()
            set(current ${CMAKE_MATCH_1})
            get_filename_component(source ${xml} NAME)
            string(APPEND enums "// From ${source}.\nenum ${current} : int32_t\n{\n")
        elseif(line MATCHES "<annotation name=\"com\\.vantor\\.Meshkeeper\\.Enum\\.([A-Za-z_][A-Za-z0-9_]*)\" value=\"(-?[0-9]+)\"")
            if(NOT current)
                message(FATAL_ERROR "${xml}: ${CMAKE_MATCH_1} belongs to no enumeration")
            endif()
            string(APPEND enums "    ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2},\n")
        elseif(current AND line MATCHES "</arg>")
            string(APPEND enums "};\n\n")
            set(current "")
        endif()
    endforeach()
    if(current)
        message(FATAL_ERROR "${xml}: enumeration ${current} is not closed")
    endif()
endforeach()

set(text "// Made from the annotations of the interface definitions in meshkeeper/dbus.
#pragma once

#include <cstdint>

namespace meshkeeper_bus {

${enums}} // namespace meshkeeper_bus
")
# Rewritten only when it changes, so that nothing rebuilds for nothing.
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
