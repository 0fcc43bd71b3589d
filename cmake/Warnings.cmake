# Warnings for our own targets: -Wall -Wextra, new warnings are bugs.
function(vantor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()
