# Base64 for Basic credentials and the wiping of secrets come from libcrypto.
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
