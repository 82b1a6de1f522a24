# The Windows product: dist/TovrinContentManager.exe and dist/KVERROR.dll.
enable_language(RC)

set(PRODUCT_CXX_FLAGS -Os -Wall -Wextra -Werror -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-ident)
set(PRODUCT_LINK_FLAGS -static -static-libgcc -static-libstdc++ -s
    -Wl,--no-insert-timestamp -Wl,--subsystem,console)

add_subdirectory(kverror)

add_executable(TovrinContentManager
    app/main.cpp
    ${FRAMEWORK_SOURCES}
    ${SDRSERVICE_SOURCES}
    app/TovrinContentManager.rc)
add_dependencies(TovrinContentManager messages)
set_source_files_properties(app/TovrinContentManager.rc PROPERTIES OBJECT_DEPENDS ${MESSAGES_BIN})
target_include_directories(TovrinContentManager PRIVATE ${PRODUCT_INCLUDES})
target_compile_options(TovrinContentManager PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PRODUCT_CXX_FLAGS}>)
# printf and fprintf from msvcrt, rather than mingw's own formatting code linked in.
target_compile_definitions(TovrinContentManager PRIVATE __USE_MINGW_ANSI_STDIO=0)
# The resource script finds the compiled table in the build tree, and gets no code page.
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${MESSAGES_DIR}")
target_link_options(TovrinContentManager PRIVATE ${PRODUCT_LINK_FLAGS})
target_link_libraries(TovrinContentManager PRIVATE kverror advapi32 user32 kernel32)

if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
    add_subdirectory(tools)
endif()
# The contract suite's Windows program (build/win/tools/contract.exe); not part of dist/.
add_subdirectory(tests/contract ${CMAKE_BINARY_DIR}/contract)
