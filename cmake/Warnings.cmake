# Every target of ours gets the same strict warnings; -Werror comes from the CI presets.
option(VARNOCK_WERROR "Treat warnings as errors" OFF)

function(varnock_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(VARNOCK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# One engine library per folder: its .cpp files, its folder's parent on the include path
# (so headers are included as "datautil/JsonDocument.h").
function(varnock_library target)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        # A folder whose code has not landed yet still gives a linkable library.
        set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
        file(WRITE ${sources} "")
    endif()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    varnock_warnings(${target})
endfunction()
