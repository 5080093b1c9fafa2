# Values fixed into the binaries when they are built. No runtime setting changes them.
set(VEXIL_BRIDGE_URL "https://localhost:27443" CACHE STRING "Bridge origin compiled into vexil-host")
set(VEXIL_EXPECTED_PUBLISHER "CN=Vexil Development Publisher" CACHE STRING
    "Signer subject every genuine release carries")
set(VEXIL_CAPSULE_ISSUER_KEY "" CACHE STRING
    "Capsule issuer public key: standard base64 of the 65-byte P-256 point (empty: a development key pair is generated)")

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEXIL_PLATFORM "win-x64")
else()
  set(VEXIL_PLATFORM "linux-x64")
endif()

# A development configure generates a throw-away issuer key pair in the build tree: the public
# half is compiled in, the private half is what the development Bridge signs capsules with.
set(VEXIL_DEV_KEY_DIR "${PROJECT_BINARY_DIR}/devkeys")
set(VEXIL_DEV_ISSUER_PRIVATE_KEY "${VEXIL_DEV_KEY_DIR}/capsule-issuer.pem")
set(VEXIL_DEV_BRIDGE_AVAILABLE OFF)
if(VEXIL_CAPSULE_ISSUER_KEY STREQUAL "")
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
  set(VEXIL_EFFECTIVE_ISSUER_KEY "${VEXIL_CAPSULE_ISSUER_KEY}")
  message(STATUS "Foreign capsule issuer key: tests that need the development Bridge are skipped")
endif()

if(VEXIL_DEV_BRIDGE_AVAILABLE)
  set(VEXIL_DEV_BRIDGE_AVAILABLE_BOOL true)
else()
  set(VEXIL_DEV_BRIDGE_AVAILABLE_BOOL false)
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/base/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/base/build_settings.hpp @ONLY)
