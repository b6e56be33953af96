# Compiler warnings for the project's own targets, never for GoogleTest's:
# GCC and Clang get their flags, MSVC its own; any other compiler none.
option(NIMBREL_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" OFF)

function(nimbrel_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
    if(NIMBREL_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(NIMBREL_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  endif()
endfunction()
