# The development signing authority: a throw-away certificate authority and a code-signing
# certificate issued by it, generated into the build tree (devkeys/) by a development configure,
# so that builds can be signed (scripts/sign) and checked (the publisher check) without a real
# publisher certificate. A release build (VEXIL_RELEASE_BUILD) generates nothing here.
#
# Sets:
#   VEXIL_DEV_SIGNING_SUBJECT  the signing certificate's subject as Windows renders it (most
#                              specific first); a development build's expected publisher
#   VEXIL_DEV_SIGNING_DIR      where the files are; empty in a release build
#
# Files (PEM), private keys readable by the owner only:
#   signing-ca.pem      the authority's certificate: trust it with SSL_CERT_FILE
#   signing-ca.key      the authority's key
#   signing.pem         the code-signing certificate (extended key usage codeSigning)
#   signing.key         its key: scripts/sign <signing.key> <signing.pem> <file>
#   signing-subject.txt the subject they were made for; a different one makes them anew

# The subject's attributes, most specific first; the certificate encodes them the other way round.
set(dev_signing_attributes
  "CN" "CN" "Vexil Development Publisher"
  "O" "O" "Vexil Development"
  "L" "L" "Build Tree"
  "S" "ST" "Development"
  "C" "C" "ZZ")

set(VEXIL_DEV_SIGNING_SUBJECT "")
set(dev_signing_openssl_subject "")
list(LENGTH dev_signing_attributes dev_signing_count)
math(EXPR dev_signing_last "${dev_signing_count} - 1")
foreach(i RANGE 0 ${dev_signing_last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET dev_signing_attributes ${i} windows_key)
  list(GET dev_signing_attributes ${j} openssl_key)
  list(GET dev_signing_attributes ${k} value)
  if(VEXIL_DEV_SIGNING_SUBJECT STREQUAL "")
    set(VEXIL_DEV_SIGNING_SUBJECT "${windows_key}=${value}")
  else()
    string(APPEND VEXIL_DEV_SIGNING_SUBJECT ", ${windows_key}=${value}")
  endif()
  set(dev_signing_openssl_subject "/${openssl_key}=${value}${dev_signing_openssl_subject}")
endforeach()

function(vexil_dev_openssl)
  execute_process(COMMAND ${OPENSSL_TOOL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not generate the development signing certificates (openssl ${ARGN}): ${err}")
  endif()
endfunction()

set(VEXIL_DEV_SIGNING_DIR "")
if(NOT VEXIL_RELEASE_BUILD)
  set(VEXIL_DEV_SIGNING_DIR "${PROJECT_BINARY_DIR}/devkeys")
  set(dev_signing_stamp "${VEXIL_DEV_SIGNING_DIR}/signing-subject.txt")
  set(dev_signing_current "")
  if(EXISTS "${dev_signing_stamp}")
    file(READ "${dev_signing_stamp}" dev_signing_current)
  endif()
  set(dev_signing_files signing-ca.pem signing-ca.key signing.pem signing.key)
  set(dev_signing_complete ON)
  foreach(name ${dev_signing_files})
    if(NOT EXISTS "${VEXIL_DEV_SIGNING_DIR}/${name}")
      set(dev_signing_complete OFF)
    endif()
  endforeach()

  if(NOT dev_signing_complete OR NOT dev_signing_current STREQUAL VEXIL_DEV_SIGNING_SUBJECT)
    find_program(OPENSSL_TOOL openssl REQUIRED)
    file(MAKE_DIRECTORY "${VEXIL_DEV_SIGNING_DIR}")
    set(dev_signing_config "${VEXIL_DEV_SIGNING_DIR}/signing.cnf")
    file(WRITE "${dev_signing_config}" [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Vexil Development Signing CA
O = Vexil Development
[authority]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
    string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef dev_signing_serial)
    set(dir "${VEXIL_DEV_SIGNING_DIR}")
    vexil_dev_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${dir}/signing-ca.key")
    vexil_dev_openssl(req -new -x509 -config "${dev_signing_config}" -extensions authority
                      -key "${dir}/signing-ca.key" -sha256 -days 3650 -out "${dir}/signing-ca.pem")
    vexil_dev_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${dir}/signing.key")
    vexil_dev_openssl(req -new -config "${dev_signing_config}" -key "${dir}/signing.key"
                      -subj "${dev_signing_openssl_subject}" -out "${dir}/signing.csr")
    vexil_dev_openssl(x509 -req -in "${dir}/signing.csr" -CA "${dir}/signing-ca.pem" -CAkey "${dir}/signing-ca.key"
                      -set_serial "0x${dev_signing_serial}" -sha256 -days 3650
                      -extfile "${dev_signing_config}" -extensions signer -out "${dir}/signing.pem")
    file(REMOVE "${dir}/signing.csr")
    file(CHMOD "${dir}/signing-ca.key" "${dir}/signing.key" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(WRITE "${dev_signing_stamp}" "${VEXIL_DEV_SIGNING_SUBJECT}")
    message(STATUS "Development signing certificate: ${VEXIL_DEV_SIGNING_SUBJECT}")
  endif()
endif()

# A build tree configured before this certificate existed holds the former development publisher
# in its cache, which no certificate carries: a development build takes the new subject, a release
# build starts from empty (so that its configure asks for the real publisher).
if(VEXIL_EXPECTED_PUBLISHER STREQUAL "CN=Vexil Development Publisher")
  if(VEXIL_RELEASE_BUILD)
    set(dev_signing_publisher "")
  else()
    set(dev_signing_publisher "${VEXIL_DEV_SIGNING_SUBJECT}")
  endif()
  set(VEXIL_EXPECTED_PUBLISHER "${dev_signing_publisher}" CACHE STRING
      "Signer subject every genuine release carries (development: ${VEXIL_DEV_SIGNING_SUBJECT})" FORCE)
endif()
