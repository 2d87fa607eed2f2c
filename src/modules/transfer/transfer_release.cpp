// Freeing a record tree: every child, every owned text, and one reference per shared object.
#include <cstdlib>

#include "modules/transfer/transfer.h"

// Frees depth first: children, then the block that lists them, then the record itself. A null
// record is accepted, so absent children need no check in the loops. Each record must have a
// single parent, since one reached twice would be freed twice.
void zarno_task_transfer_release(zarno_task_transfer *record) {
    if (record == nullptr) {
        return;
    }
    switch (record->tag) {
        case ZARNO_TRANSFER_DECIMAL:
        case ZARNO_TRANSFER_STRING:
        case ZARNO_TRANSFER_DATE:
        case ZARNO_TRANSFER_DATETIME:
            std::free(record->as.text.bytes);
            break;
        case ZARNO_TRANSFER_ARRAY:
            for (uint64_t i = 0; i < record->as.array.count; ++i) {
                zarno_task_transfer_release(record->as.array.items[i]);
            }
            // Freed only after the loop, which still reads the child pointers from it.
            std::free(record->as.array.items);
            break;
        case ZARNO_TRANSFER_MAP:
            for (uint64_t i = 0; i < record->as.map.count; ++i) {
                zarno_task_transfer_release(record->as.map.pairs[i].key);
                zarno_task_transfer_release(record->as.map.pairs[i].value);
            }
            std::free(record->as.map.pairs);
            break;
        case ZARNO_TRANSFER_OBJECT:
            for (uint64_t i = 0; i < record->as.object.count; ++i) {
                std::free(record->as.object.properties[i].name);
                std::free(record->as.object.properties[i].type_name);
                zarno_task_transfer_release(record->as.object.properties[i].value);
            }
            std::free(record->as.object.properties);
            std::free(record->as.object.class_name);
            break;
        case ZARNO_TRANSFER_SHARED:
        case ZARNO_TRANSFER_TASK:
            // A record lacking either pointer holds no reference to give back, so it is passed
            // over here, although materializing it is an error.
            if (record->as.shared.ops != nullptr && record->as.shared.object != nullptr) {
                record->as.shared.ops->release(record->as.shared.object);
            }
            break;
        case ZARNO_TRANSFER_ERROR:
            // Either text may be null, which free accepts.
            std::free(record->as.error.message);
            std::free(record->as.error.source_name);
            break;
        // The remaining kinds, such as integers and logicals, own nothing beyond the record.
        default:
            break;
    }
    std::free(record);
}
