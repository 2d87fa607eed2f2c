# TLS of wss:// connections from libssl; SHA-1 accept values, Base64 and the wiping of
# credentials from libcrypto.
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
