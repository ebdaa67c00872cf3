# Windows libcurl (over Schannel and SSPI) and mbedTLS (for the test tools
# only), cross-built from Debian source packages.
#
# VAV_WINDOWS_DEPS (cache or environment) names a prefix that holds them; by
# default one inside this build tree. A missing prefix is built once by
# tools/build-windows-deps.sh at configure time (a few minutes) and reused by
# every later configure, so several build trees can share one copy.
#
# Gives vav::curl (static libcurl; users get CURL_STATICLIB), which needs only
# system DLLs, and vav::mbedcrypto, vav::mbedx509 and vav::mbedtls, which the
# product never links. A prefix from before Schannel (its stamp does not say
# "schannel") is refused: remove it to rebuild.

if(DEFINED ENV{VAV_WINDOWS_DEPS} AND NOT "$ENV{VAV_WINDOWS_DEPS}" STREQUAL "")
    set(vav_deps_default "$ENV{VAV_WINDOWS_DEPS}")
else()
    set(vav_deps_default "${CMAKE_BINARY_DIR}/deps")
endif()
set(VAV_WINDOWS_DEPS "${vav_deps_default}" CACHE PATH "Prefix of the cross-built libcurl and mbedTLS")
get_filename_component(vav_deps "${VAV_WINDOWS_DEPS}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")

# The stamp names the libcurl patches it was built with; other patches (a
# prefix from an older checkout) mean building it again.
file(GLOB vav_curl_patches RELATIVE "${CMAKE_SOURCE_DIR}/tools/curl-patches"
     "${CMAKE_SOURCE_DIR}/tools/curl-patches/*.patch")
list(SORT vav_curl_patches)
set(vav_deps_wanted "")
foreach(patch IN LISTS vav_curl_patches)
    set(patch_file "${CMAKE_SOURCE_DIR}/tools/curl-patches/${patch}")
    file(SHA256 "${patch_file}" sum)
    list(APPEND vav_deps_wanted "patch ${sum}  ${patch}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_file}")
endforeach()
set(vav_deps_stamped "")
if(EXISTS "${vav_deps}/vav-deps.stamp")
    file(STRINGS "${vav_deps}/vav-deps.stamp" vav_deps_stamped REGEX "^patch ")
endif()

if(NOT EXISTS "${vav_deps}/vav-deps.stamp" OR NOT "${vav_deps_stamped}" STREQUAL "${vav_deps_wanted}")
    # Two build trees configured at once must not build the same prefix twice.
    file(MAKE_DIRECTORY "${vav_deps}")
    file(LOCK "${vav_deps}" DIRECTORY GUARD FILE TIMEOUT 1800 RESULT_VARIABLE vav_lock_result)
    if(NOT vav_lock_result EQUAL 0)
        message(FATAL_ERROR "Cannot lock ${vav_deps}: ${vav_lock_result}")
    endif()
    message(STATUS "Building Windows libcurl and mbedTLS into ${vav_deps}")
    execute_process(
        COMMAND bash "${CMAKE_SOURCE_DIR}/tools/build-windows-deps.sh" "${vav_deps}"
        RESULT_VARIABLE vav_deps_result)
    file(LOCK "${vav_deps}" DIRECTORY RELEASE)
    if(NOT vav_deps_result EQUAL 0)
        message(FATAL_ERROR "tools/build-windows-deps.sh failed (${vav_deps_result})")
    endif()
endif()

file(STRINGS "${vav_deps}/vav-deps.stamp" vav_deps_curl REGEX "^curl .* schannel$")
if(NOT vav_deps_curl)
    message(FATAL_ERROR "${vav_deps} holds a libcurl over mbedTLS; remove it (or point "
                        "VAV_WINDOWS_DEPS elsewhere) to build one over Schannel")
endif()

foreach(lib mbedcrypto mbedx509 mbedtls curl)
    if(NOT EXISTS "${vav_deps}/lib/lib${lib}.a")
        message(FATAL_ERROR "${vav_deps}/lib/lib${lib}.a is missing; remove ${vav_deps} to rebuild it")
    endif()
endforeach()

# Imported include folders count as system headers, so -Werror does not reach them.
add_library(vav::mbedcrypto STATIC IMPORTED)
set_target_properties(vav::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${vav_deps}/lib/libmbedcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${vav_deps}/include"
    INTERFACE_LINK_LIBRARIES "advapi32;bcrypt")

add_library(vav::mbedx509 STATIC IMPORTED)
set_target_properties(vav::mbedx509 PROPERTIES
    IMPORTED_LOCATION "${vav_deps}/lib/libmbedx509.a"
    INTERFACE_INCLUDE_DIRECTORIES "${vav_deps}/include"
    INTERFACE_LINK_LIBRARIES "vav::mbedcrypto")

add_library(vav::mbedtls STATIC IMPORTED)
set_target_properties(vav::mbedtls PROPERTIES
    IMPORTED_LOCATION "${vav_deps}/lib/libmbedtls.a"
    INTERFACE_INCLUDE_DIRECTORIES "${vav_deps}/include"
    INTERFACE_LINK_LIBRARIES "vav::mbedx509")

add_library(vav::curl STATIC IMPORTED)
set_target_properties(vav::curl PROPERTIES
    IMPORTED_LOCATION "${vav_deps}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${vav_deps}/include"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;advapi32;bcrypt")
