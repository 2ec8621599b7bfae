# Every target of ours gets the same strict warnings; -Werror comes from the CI presets.
option(VARNOCK_WERROR "Treat warnings as errors" OFF)

# Stricter warnings for the libraries themselves (tests and tools keep the common set): linked
# privately by every library of ours.
# clang's -Wconversion also takes in sign changes, which gcc's leaves out for C++; both compilers
# check the same set.
add_library(varnock_strict INTERFACE)
target_compile_options(varnock_strict INTERFACE -Wshadow -Wold-style-cast -Wconversion
                                                -Wnon-virtual-dtor
                                                $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)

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
    target_link_libraries(${target} PRIVATE varnock_strict)
    varnock_warnings(${target})
endfunction()
