// The image module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "modules/image/image.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

// Fills the interpreter's module table for IMAGE values: the type hook gives a constant, ownership
// comes from zarno_image_value_is, and members and methods pass through adapters bound to the
// module's error record type.
uint32_t image_value_type(const ov_value *) {
    return OV_TYPE_IMAGE;
}

// Returns null with a message in place of a transfer, leaving its transfer output unset. A task
// can still work with the picture's path, since that is an ordinary string.
void *refuse_transfer(const ov_value *, const ov_vm_value_transfer **, char **message) {
    ov_vm_message_set(message,
                      "IMAGE values are GUI owner-session resources and cannot cross an async "
                      "task boundary; pass the image path to the task and call SetImage on the "
                      "owner session");
    return nullptr;
}

}  // namespace

const ov_vm_module zarno_image_module = {
    .name = "image",
    .default_code = "ZIM6106",
    .member_message = "image member access failed",
    .method_message = "image method invocation failed",
    .flags = OV_VM_MODULE_VALUES_STAY,
    .owns_value = zarno_image_value_is,
    .value_type = image_value_type,
    .get_member = zarno_adapt::record_member<zarno_image_error, zarno_image_error_init,
                                             zarno_image_error_free, zarno_image_get_member>,
    .invoke_method = zarno_adapt::record_method<zarno_image_error, zarno_image_error_init,
                                                zarno_image_error_free, zarno_image_invoke>,
    .capture_transfer = refuse_transfer,
};
