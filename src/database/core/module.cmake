# DATABASE values remember the task execution that made them; SQLite is built in. The TLS
# settings of a server connection are the network library's record.
set(ZARNO_MODULE_DEPS zarno_modules_task_identity zarno_net)
set(ZARNO_MODULE_LIBS zarno_sqlite3)
