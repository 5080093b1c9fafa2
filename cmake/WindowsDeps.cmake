# Third-party libraries of the Windows cross build (cmake/mingw-w64-x86_64.cmake), as the same
# targets the Linux build gets from find_package: Boost::headers, Boost::json, Boost::url,
# OpenSSL::Crypto, OpenSSL::SSL.
#
# Boost: Debian's header tree only. Boost.JSON and Boost.URL are compiled from their
# "src.hpp" form, one translation unit each. The compiler sees a directory holding nothing but
# a link to the boost/ tree, never the Linux system include directories.
# OpenSSL: the static MinGW-w64 build made by scripts/install-deps (scripts/windows-openssl).

set(VEXIL_BOOST_INCLUDE_DIR "/usr/include" CACHE PATH "Directory holding the Boost 1.81 header tree (boost/)")
set(VEXIL_OPENSSL_MINGW_ROOT "/var/cache/vexil/openssl-mingw64" CACHE PATH
    "OpenSSL 3 built for MinGW-w64: include/ and lib/ (made by scripts/install-deps)")

# ---- Boost
if(NOT EXISTS "${VEXIL_BOOST_INCLUDE_DIR}/boost/version.hpp")
  message(FATAL_ERROR "Boost headers not found in ${VEXIL_BOOST_INCLUDE_DIR} (scripts/install-deps)")
endif()
file(STRINGS "${VEXIL_BOOST_INCLUDE_DIR}/boost/version.hpp" boost_version_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" boost_version "${boost_version_line}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or newer is required; ${VEXIL_BOOST_INCLUDE_DIR} has ${boost_version}")
endif()
set(vexil_third_party_include "${PROJECT_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${vexil_third_party_include}")
file(CREATE_LINK "${VEXIL_BOOST_INCLUDE_DIR}/boost" "${vexil_third_party_include}/boost" SYMBOLIC)

add_library(vexil_boost_headers INTERFACE)
target_include_directories(vexil_boost_headers SYSTEM INTERFACE "${vexil_third_party_include}")
# Asio's sockets.
target_link_libraries(vexil_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS vexil_boost_headers)

foreach(lib json url)
  add_library(vexil_boost_${lib} STATIC "${PROJECT_SOURCE_DIR}/cmake/windows/boost_${lib}.cpp")
  target_link_libraries(vexil_boost_${lib} PUBLIC vexil_boost_headers)
  add_library(Boost::${lib} ALIAS vexil_boost_${lib})
endforeach()

# ---- OpenSSL
foreach(f include/openssl/opensslv.h lib/libssl.a lib/libcrypto.a)
  if(NOT EXISTS "${VEXIL_OPENSSL_MINGW_ROOT}/${f}")
    message(FATAL_ERROR "OpenSSL for MinGW-w64 not found: ${VEXIL_OPENSSL_MINGW_ROOT}/${f} is missing "
                        "(scripts/install-deps builds it)")
  endif()
endforeach()
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${VEXIL_OPENSSL_MINGW_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VEXIL_OPENSSL_MINGW_ROOT}/include"
  # What libcrypto itself calls: sockets, the system's random source and certificate store.
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${VEXIL_OPENSSL_MINGW_ROOT}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VEXIL_OPENSSL_MINGW_ROOT}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
