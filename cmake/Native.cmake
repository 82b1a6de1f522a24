# The native Linux build: the product's sources against the simulated platform, and the tests.
# The sanitizers' run-time options are compiled into the test programs (win32sim/SanitizerOptions.cpp).
set(SANITIZE "" CACHE STRING "address (ASan+UBSan) or thread (TSan)")
set(NATIVE_WARNINGS -Wall -Wextra -Werror)
if(SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=thread)
else()
    add_compile_options(-g)
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
enable_testing()
include(GoogleTest)

add_subdirectory(win32sim)

# The product as a library; its main is renamed so that the tests can run it.
add_library(product_native STATIC
    app/main.cpp
    ${FRAMEWORK_SOURCES}
    ${SDRSERVICE_SOURCES})
target_include_directories(product_native PUBLIC ${PRODUCT_INCLUDES})
target_compile_definitions(product_native PRIVATE main=ProductMain)
target_compile_options(product_native PRIVATE ${NATIVE_WARNINGS})
target_link_libraries(product_native PUBLIC win32sim)
add_dependencies(product_native messages)

add_subdirectory(tests)
