# Tasks run on the pool; their values cross as transfer records, with DATABASE values re-opened
# from their settings and synchronization objects shared; the runner sets the execution id.
set(ZARNO_MODULE_DEPS zarno_modules_task_pool zarno_modules_transfer zarno_modules_sync
    zarno_modules_task_identity zarno_database_core zarno_modules_image zarno_network_websocket)
