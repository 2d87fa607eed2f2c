# SHA-1 and Base64 of the upgrade's accept value come from libcrypto; WSFLOWCONTROL hands a
# WEBSOCKET client value over to the client module.
set(ZARNO_MODULE_DEPS zarno_network_websocket zarno_net)
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
