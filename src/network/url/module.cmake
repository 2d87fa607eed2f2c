# Base64 for Basic credentials and the wiping of secrets come from libcrypto; the exchange's
# TLS client from libssl.
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
# Connections and TLS set-up come from the network library.
set(ZARNO_MODULE_DEPS zarno_net)
