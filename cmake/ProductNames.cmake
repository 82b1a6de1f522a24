# The product's names and keys (tests/support/product_names.env) as C string literals for
# product_Facts.h, which the native tests and the check kit's Windows program both include:
# TOVRIN_<NAME> for each NAME='value' line.
set(PRODUCT_NAMES_FILE ${CMAKE_SOURCE_DIR}/tests/support/product_names.env)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PRODUCT_NAMES_FILE})
file(STRINGS ${PRODUCT_NAMES_FILE} product_name_lines REGEX "^[A-Z_]+='")
foreach(line ${product_name_lines})
    if(NOT line MATCHES "^([A-Z_]+)='([^']*)'$")
        message(FATAL_ERROR "${PRODUCT_NAMES_FILE}: not NAME='value': ${line}")
    endif()
    string(REPLACE "\\" "\\\\" literal "${CMAKE_MATCH_2}")
    add_compile_definitions(TOVRIN_${CMAKE_MATCH_1}="${literal}")
endforeach()
