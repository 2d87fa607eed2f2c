# Base64 for the check of the upgrade's key comes from libcrypto; WSFLOWCONTROL hands a
# WEBSOCKET client value over to the client module; the accept value comes from the network
# library.
set(ZARNO_MODULE_DEPS zarno_network_websocket zarno_net)
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
