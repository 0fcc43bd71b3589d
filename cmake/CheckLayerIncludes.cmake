# cmake -DFOLDER=<dir> -DLAYERS=<a;b;...> -P CheckLayerIncludes.cmake
# Fails when a source of a layer folder includes a file through "../": a layer sees
# the layers below it through their include folders only, and a relative path would
# reach any folder at all.
set(found "")
foreach(layer IN LISTS LAYERS)
    file(GLOB_RECURSE sources "${FOLDER}/${layer}/*.cpp" "${FOLDER}/${layer}/*.h")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\./")
        foreach(line IN LISTS lines)
            file(RELATIVE_PATH name "${FOLDER}" "${source}")
            string(APPEND found "\n  ${name}: ${line}")
        endforeach()
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "Includes through ../ reach past the layers below:${found}")
endif()
