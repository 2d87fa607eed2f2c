# Every primitive is OpenSSL's; the key vault keeps its files in the platform's private files; the
# task pool's threads get OpenSSL's per-thread lifecycle through its thread hooks.
set(ZARNO_MODULE_DEPS zarno_modules_task_pool)
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
