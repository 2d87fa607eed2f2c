# WSFLOWCONTROL hands a WEBSOCKET client value over to the client module; the upgrade check, the
# accept value and the frame header come from the network library.
set(ZARNO_MODULE_DEPS zarno_network_websocket zarno_net)
