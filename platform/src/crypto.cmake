# The CryptoAPI stand-in (src/crypto.cpp) uses OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED)
target_link_libraries(tl_platform PUBLIC OpenSSL::Crypto)
