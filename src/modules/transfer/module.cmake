# Message slots come from the task pool's helpers.
set(ZARNO_MODULE_DEPS zarno_modules_task_pool)
