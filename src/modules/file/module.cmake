# FILE values remember the task execution that opened them.
set(ZARNO_MODULE_DEPS zarno_modules_task_identity)
