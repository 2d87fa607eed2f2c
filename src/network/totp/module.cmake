# HMAC (EVP_MAC), the secure allocator and the wiping of keys come from libcrypto.
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
