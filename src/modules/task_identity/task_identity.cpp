// The execution id: one thread-local word and one process-wide counter, the only shared state.
#include "modules/task_identity/task_identity.h"

#include <atomic>

namespace {

thread_local uint64_t task_pool_current_execution = 0;
std::atomic<uint64_t> task_next_execution_id{1};

}  // namespace

uint64_t zarno_task_current_execution_id(void) {
    return task_pool_current_execution;
}

uint64_t zarno_task_take_execution_id(void) {
    return task_next_execution_id.fetch_add(1, std::memory_order_relaxed);
}

zarno_task_execution_scope::zarno_task_execution_scope(uint64_t id)
    : saved_(task_pool_current_execution) {
    task_pool_current_execution = id;
}

zarno_task_execution_scope::~zarno_task_execution_scope() {
    task_pool_current_execution = saved_;
}
