# Tasks run on the pool; their values cross as transfer records, each native value as its own
# module says (its capture_transfer hook); the runner sets the execution id.
set(ZARNO_MODULE_DEPS zarno_modules_task_pool zarno_modules_transfer zarno_modules_task_identity)
