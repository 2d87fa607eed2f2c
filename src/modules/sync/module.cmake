# Waits help the task pool; channel values travel as transfer records; a locked MUTEX is owned
# by the task execution that locked it.
set(ZARNO_MODULE_DEPS zarno_modules_task_pool zarno_modules_transfer zarno_modules_task_identity)
