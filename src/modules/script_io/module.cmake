# SQLITEOPEN and WSCLIENT make DATABASE and WEBSOCKET values.
set(ZARNO_MODULE_DEPS zarno_database_core zarno_network_websocket)
