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

# A library's headers are seen only by the targets that link it: each library has its own
# include folder in the build tree, with links to its folder's headers under the same path as
# in the source tree ("datautil/JsonDocument.h"). The source tree itself is on no include path,
# so a header of a library that is not linked is not found.
function(varnock_public_headers target)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    # Made anew at each configure, so that a removed header is gone here too.
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
        get_filename_component(name ${header} NAME)
        file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC ${root})
endfunction()

# One engine library per folder: its .cpp files and its own include folder.
function(varnock_library target)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        # A folder whose code has not landed yet still gives a linkable library.
        set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
        file(WRITE ${sources} "")
    endif()
    add_library(${target} STATIC ${sources})
    varnock_public_headers(${target})
    target_link_libraries(${target} PRIVATE varnock_strict)
    varnock_warnings(${target})
endfunction()
