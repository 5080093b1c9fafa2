# Values fixed into the binaries when they are built. No runtime setting changes them.
#
# Two kinds of build, the same binaries and output formats:
# - development (the default): what is not given takes a development value: the loopback origin
#   of the development Bridge, the development publisher subject, and throw-away capsule issuer
#   and release manifest key pairs generated into the build tree (devkeys/);
# - release (-DVEXIL_RELEASE_BUILD=ON): the Bridge URL, the expected publisher, the capsule
#   issuer key and (Linux) the release manifest key and its identifier must be given on the
#   command line; configure fails naming every one that is missing, and nothing of the
#   development kind is generated or compiled in.
#
# "Given" in a release build means a value that is neither empty nor the development value: a
# fresh release cache starts empty, and a build directory first configured for development holds
# the development values in its cache, which a release configure must not take for the real ones.
set(VEXIL_DEV_BRIDGE_URL "https://localhost:27443")
# The development signing authority (cmake/DevSigning.cmake): its certificate's subject is the
# publisher a development build expects.
include(${CMAKE_CURRENT_LIST_DIR}/DevSigning.cmake)
set(VEXIL_DEV_EXPECTED_PUBLISHER "${VEXIL_DEV_SIGNING_SUBJECT}")
if(VEXIL_RELEASE_BUILD)
  set(default_bridge_url "")
  set(default_publisher "")
else()
  set(default_bridge_url "${VEXIL_DEV_BRIDGE_URL}")
  set(default_publisher "${VEXIL_DEV_EXPECTED_PUBLISHER}")
endif()
set(VEXIL_BRIDGE_URL "${default_bridge_url}" CACHE STRING
    "Bridge origin compiled into vexil-host (development: ${VEXIL_DEV_BRIDGE_URL})")
set(VEXIL_EXPECTED_PUBLISHER "${default_publisher}" CACHE STRING
    "Signer subject every genuine release carries (development: ${VEXIL_DEV_EXPECTED_PUBLISHER})")
set(VEXIL_CAPSULE_ISSUER_KEY "" CACHE STRING
    "Capsule issuer public key: standard base64 of the 65-byte P-256 point (empty: a development key pair is generated)")

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEXIL_PLATFORM "win-x64")
else()
  set(VEXIL_PLATFORM "linux-x64")
endif()

set(VEXIL_DEV_KEY_DIR "${PROJECT_BINARY_DIR}/devkeys")
set(VEXIL_DEV_BRIDGE_AVAILABLE OFF)

# Release manifest trust (Linux releases): the signing key's public half (standard base64 of its
# DER SubjectPublicKeyInfo) and the key identifier the manifests name. A Linux release build must
# be given both; a development configure generates a throw-away key pair into devkeys/ (the
# private half signs development releases: scripts/make-release, tests). The Windows build trusts
# releases by their publisher alone: both stay empty there.
set(VEXIL_RELEASE_MANIFEST_KEY "" CACHE STRING
    "Release manifest public key: standard base64 of the DER SubjectPublicKeyInfo of a P-256 key (Linux; empty: a development key pair is generated)")
set(VEXIL_RELEASE_KEY_ID "" CACHE STRING
    "Identifier of the release manifest key, as the manifests name it (Linux; empty: derived from the development key)")
set(VEXIL_EFFECTIVE_RELEASE_KEY "")
set(VEXIL_EFFECTIVE_RELEASE_KEY_ID "")
set(VEXIL_DEV_RELEASE_PRIVATE_KEY "")
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEXIL_RELEASE_MANIFEST_TRUST OFF)
else()
  set(VEXIL_RELEASE_MANIFEST_TRUST ON)
endif()
# Appends the release manifest settings that are missing or malformed to the lists named.
macro(vexil_check_release_manifest_settings missing_list malformed_list)
  # An uncompressed P-256 SubjectPublicKeyInfo is 91 bytes: a fixed 27-byte prefix and the
  # point's coordinates; in base64 124 characters, two of them padding.
  if(VEXIL_RELEASE_MANIFEST_KEY STREQUAL "")
    list(APPEND ${missing_list} VEXIL_RELEASE_MANIFEST_KEY)
  else()
    string(LENGTH "${VEXIL_RELEASE_MANIFEST_KEY}" release_key_length)
    if(NOT release_key_length EQUAL 124 OR
       NOT VEXIL_RELEASE_MANIFEST_KEY MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+[AQgw]==$")
      list(APPEND ${malformed_list} "VEXIL_RELEASE_MANIFEST_KEY must be standard base64 with padding (124 characters) of the DER SubjectPublicKeyInfo of a P-256 key")
    else()
      find_program(OPENSSL_TOOL openssl)
      if(OPENSSL_TOOL)
        execute_process(
          COMMAND sh -c "printf '%s' \"$0\" | base64 -d | '${OPENSSL_TOOL}' pkey -pubin -inform DER -noout"
                  "${VEXIL_RELEASE_MANIFEST_KEY}"
          RESULT_VARIABLE release_key_rc OUTPUT_QUIET ERROR_QUIET)
        if(NOT release_key_rc EQUAL 0)
          list(APPEND ${malformed_list} "VEXIL_RELEASE_MANIFEST_KEY is not a point on P-256")
        endif()
      else()
        message(STATUS "openssl not found: the release manifest key's point is not checked at configure")
      endif()
    endif()
  endif()
  if(VEXIL_RELEASE_KEY_ID STREQUAL "")
    list(APPEND ${missing_list} VEXIL_RELEASE_KEY_ID)
  elseif(NOT VEXIL_RELEASE_KEY_ID MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    list(APPEND ${malformed_list} "VEXIL_RELEASE_KEY_ID must be letters, digits, '.', '_' and '-', starting with a letter or digit")
  endif()
endmacro()

if(VEXIL_RELEASE_BUILD)
  set(missing "")
  set(malformed "")
  if(VEXIL_BRIDGE_URL STREQUAL "" OR VEXIL_BRIDGE_URL STREQUAL VEXIL_DEV_BRIDGE_URL)
    list(APPEND missing VEXIL_BRIDGE_URL)
  elseif(NOT VEXIL_BRIDGE_URL MATCHES "^https://([^][/?#@: ]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
    list(APPEND malformed "VEXIL_BRIDGE_URL must be an HTTPS origin (https://host[:port], no path, query or user): \"${VEXIL_BRIDGE_URL}\"")
  endif()
  if(VEXIL_EXPECTED_PUBLISHER STREQUAL "" OR VEXIL_EXPECTED_PUBLISHER STREQUAL VEXIL_DEV_EXPECTED_PUBLISHER)
    list(APPEND missing VEXIL_EXPECTED_PUBLISHER)
  endif()
  if(VEXIL_CAPSULE_ISSUER_KEY STREQUAL "")
    list(APPEND missing VEXIL_CAPSULE_ISSUER_KEY)
  else()
    # 88 characters of standard base64 with padding for the 65 bytes 0x04 X Y: the first
    # character is "B" (0x04), the last before "=" leaves no stray bits.
    string(LENGTH "${VEXIL_CAPSULE_ISSUER_KEY}" key_length)
    if(NOT key_length EQUAL 88 OR NOT VEXIL_CAPSULE_ISSUER_KEY MATCHES "^B[A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$")
      list(APPEND malformed "VEXIL_CAPSULE_ISSUER_KEY must be standard base64 with padding (88 characters) of an uncompressed P-256 point")
    else()
      # The point must lie on the curve: OpenSSL on the build machine reads it as a public key.
      find_program(OPENSSL_TOOL openssl)
      if(OPENSSL_TOOL)
        execute_process(
          COMMAND sh -c "{ printf '\\060\\131\\060\\023\\006\\007\\052\\206\\110\\316\\075\\002\\001\\006\\010\\052\\206\\110\\316\\075\\003\\001\\007\\003\\102\\000'; printf '%s' \"$0\" | base64 -d; } | '${OPENSSL_TOOL}' pkey -pubin -inform DER -noout"
                  "${VEXIL_CAPSULE_ISSUER_KEY}"
          RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(NOT rc EQUAL 0)
          list(APPEND malformed "VEXIL_CAPSULE_ISSUER_KEY is not a point on P-256")
        endif()
      else()
        message(STATUS "openssl not found: the capsule issuer key's point is not checked at configure")
      endif()
    endif()
  endif()
  if(VEXIL_RELEASE_MANIFEST_TRUST)
    vexil_check_release_manifest_settings(missing malformed)
  endif()
  # One message for everything that is wrong (no semicolons in the texts: they are list items).
  set(problems "")
  if(missing)
    list(JOIN missing ", " names)
    list(APPEND problems
      "A release build (VEXIL_RELEASE_BUILD=ON) needs the settings of the real deployment, missing: ${names}. Give each with -D<name>=<value> (the development values do not count).")
  endif()
  list(APPEND problems ${malformed})
  if(problems)
    list(JOIN problems "\n" texts)
    message(FATAL_ERROR "${texts}")
  endif()
  # No development key material: no issuer private key, no development Bridge that could sign
  # capsules this build accepts.
  set(VEXIL_DEV_ISSUER_PRIVATE_KEY "")
  set(VEXIL_EFFECTIVE_ISSUER_KEY "${VEXIL_CAPSULE_ISSUER_KEY}")
  if(VEXIL_RELEASE_MANIFEST_TRUST)
    set(VEXIL_EFFECTIVE_RELEASE_KEY "${VEXIL_RELEASE_MANIFEST_KEY}")
    set(VEXIL_EFFECTIVE_RELEASE_KEY_ID "${VEXIL_RELEASE_KEY_ID}")
  endif()
  message(STATUS "Release build for ${VEXIL_BRIDGE_URL}, publisher ${VEXIL_EXPECTED_PUBLISHER}")
elseif(VEXIL_CAPSULE_ISSUER_KEY STREQUAL "")
  # A development configure generates a throw-away issuer key pair in the build tree: the public
  # half is compiled in, the private half is what the development Bridge signs capsules with.
  set(VEXIL_DEV_ISSUER_PRIVATE_KEY "${VEXIL_DEV_KEY_DIR}/capsule-issuer.pem")
  find_program(OPENSSL_TOOL openssl REQUIRED)
  if(NOT EXISTS "${VEXIL_DEV_ISSUER_PRIVATE_KEY}")
    file(MAKE_DIRECTORY "${VEXIL_DEV_KEY_DIR}")
    execute_process(
      COMMAND ${OPENSSL_TOOL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${VEXIL_DEV_ISSUER_PRIVATE_KEY}"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development capsule issuer key")
    endif()
    file(CHMOD "${VEXIL_DEV_ISSUER_PRIVATE_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(
    COMMAND sh -c "'${OPENSSL_TOOL}' pkey -in '${VEXIL_DEV_ISSUER_PRIVATE_KEY}' -pubout -outform DER | tail -c 65 | base64 -w0"
    OUTPUT_VARIABLE VEXIL_EFFECTIVE_ISSUER_KEY RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR VEXIL_EFFECTIVE_ISSUER_KEY STREQUAL "")
    message(FATAL_ERROR "could not read the development capsule issuer public key")
  endif()
  set(VEXIL_DEV_BRIDGE_AVAILABLE ON)
else()
  set(VEXIL_DEV_ISSUER_PRIVATE_KEY "${VEXIL_DEV_KEY_DIR}/capsule-issuer.pem")
  set(VEXIL_EFFECTIVE_ISSUER_KEY "${VEXIL_CAPSULE_ISSUER_KEY}")
  message(STATUS "Foreign capsule issuer key: tests that need the development Bridge are skipped")
endif()

# A development build: the given release manifest key (both settings then), else a throw-away key
# pair in the build tree, its public half compiled in.
if(VEXIL_RELEASE_BUILD OR NOT VEXIL_RELEASE_MANIFEST_TRUST)
  # Set above, or nothing (Windows).
elseif(NOT VEXIL_RELEASE_MANIFEST_KEY STREQUAL "" OR NOT VEXIL_RELEASE_KEY_ID STREQUAL "")
  set(missing "")
  set(malformed "")
  vexil_check_release_manifest_settings(missing malformed)
  if(missing)
    list(JOIN missing ", " names)
    list(APPEND malformed "A build given a release manifest key needs both release manifest settings, missing: ${names}.")
  endif()
  if(malformed)
    list(JOIN malformed "\n" texts)
    message(FATAL_ERROR "${texts}")
  endif()
  set(VEXIL_EFFECTIVE_RELEASE_KEY "${VEXIL_RELEASE_MANIFEST_KEY}")
  set(VEXIL_EFFECTIVE_RELEASE_KEY_ID "${VEXIL_RELEASE_KEY_ID}")
else()
  set(VEXIL_DEV_RELEASE_PRIVATE_KEY "${VEXIL_DEV_KEY_DIR}/release-manifest.pem")
  find_program(OPENSSL_TOOL openssl REQUIRED)
  if(NOT EXISTS "${VEXIL_DEV_RELEASE_PRIVATE_KEY}")
    file(MAKE_DIRECTORY "${VEXIL_DEV_KEY_DIR}")
    execute_process(
      COMMAND ${OPENSSL_TOOL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${VEXIL_DEV_RELEASE_PRIVATE_KEY}"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development release manifest key")
    endif()
    file(CHMOD "${VEXIL_DEV_RELEASE_PRIVATE_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(
    COMMAND sh -c "'${OPENSSL_TOOL}' pkey -in '${VEXIL_DEV_RELEASE_PRIVATE_KEY}' -pubout -outform DER | base64 -w0"
    OUTPUT_VARIABLE VEXIL_EFFECTIVE_RELEASE_KEY RESULT_VARIABLE rc ERROR_QUIET)
  # The key id names the key: "dev-" and the first 16 hexadecimal digits of its DER's SHA-256.
  execute_process(
    COMMAND sh -c "'${OPENSSL_TOOL}' pkey -in '${VEXIL_DEV_RELEASE_PRIVATE_KEY}' -pubout -outform DER | sha256sum | cut -c1-16"
    OUTPUT_VARIABLE release_key_hash RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT VEXIL_EFFECTIVE_RELEASE_KEY MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")
    message(FATAL_ERROR "could not read the development release manifest public key")
  endif()
  set(VEXIL_EFFECTIVE_RELEASE_KEY_ID "dev-${release_key_hash}")
endif()

if(VEXIL_DEV_BRIDGE_AVAILABLE)
  set(VEXIL_DEV_BRIDGE_AVAILABLE_BOOL true)
else()
  set(VEXIL_DEV_BRIDGE_AVAILABLE_BOOL false)
endif()
# The texts become C++ string literals: a subject as Windows renders it quotes a value that holds
# a comma (O="Example, Inc."), so quotes and backslashes are escaped for the header only.
block()
  foreach(name VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER VEXIL_EFFECTIVE_ISSUER_KEY VEXIL_DEV_ISSUER_PRIVATE_KEY
                VEXIL_DEV_RELEASE_PRIVATE_KEY)
    string(REPLACE "\\" "\\\\" text "${${name}}")
    string(REPLACE "\"" "\\\"" ${name} "${text}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/src/base/build_settings.hpp.in
                 ${PROJECT_BINARY_DIR}/generated/base/build_settings.hpp @ONLY)
endblock()
