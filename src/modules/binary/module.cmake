# Digests and buffer wiping are OpenSSL's; files and digest states record the task that made them.
set(ZARNO_MODULE_DEPS zarno_modules_task_identity)
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
