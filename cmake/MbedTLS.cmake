# Mbed TLS (Debian libmbedtls-dev): the AES block cipher and RIPEMD-160
# (tidelink::mbedcrypto), and the TLS libraries (tidelink::mbedtls).
find_path(MBEDTLS_INCLUDE_DIR mbedtls/aes.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(tidelink::mbedcrypto UNKNOWN IMPORTED GLOBAL)
set_target_properties(tidelink::mbedcrypto PROPERTIES
  IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
add_library(tidelink::mbedtls INTERFACE IMPORTED GLOBAL)
set_target_properties(tidelink::mbedtls PROPERTIES
  INTERFACE_LINK_LIBRARIES "${MBEDTLS_LIBRARY};${MBEDX509_LIBRARY};tidelink::mbedcrypto")
