#include "forms/form_variables.h"

#include "forms/gui_schema.h"

namespace {

struct variable_row {
    uint32_t control_type;
    uint32_t kind;
    const char *type_name;
};

constexpr variable_row kVariables[] = {
    {OV_GUI_CONTROL_TEXT_BOX, OV_FORM_VARIABLE_TEXT, "STRING"},
    {OV_GUI_CONTROL_TEXT_AREA, OV_FORM_VARIABLE_TEXT, "STRING"},
    {OV_GUI_CONTROL_CHECK_BOX, OV_FORM_VARIABLE_CHECKED, "LOGICAL"},
    {OV_GUI_CONTROL_RADIO_BUTTON, OV_FORM_VARIABLE_CHECKED, "LOGICAL"},
    {OV_GUI_CONTROL_COMBO_BOX, OV_FORM_VARIABLE_SELECTION, "STRING"},
    {OV_GUI_CONTROL_LIST_BOX, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_TREE_VIEW, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_LIST_VIEW, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_TABLE_VIEW, OV_FORM_VARIABLE_ROWS, "ARRAY"},
    {OV_GUI_CONTROL_GRAPH, OV_FORM_VARIABLE_GRAPH, "GRAPH"},
    {OV_GUI_CONTROL_WEBSOCKET_CLIENT, OV_FORM_VARIABLE_WEBSOCKET, "WEBSOCKET"},
    {OV_GUI_CONTROL_IMAGE, OV_FORM_VARIABLE_IMAGE, "IMAGE"},
    {OV_GUI_CONTROL_DATE_PICKER, OV_FORM_VARIABLE_DATE, "STRING"},
    {OV_GUI_CONTROL_SLIDER, OV_FORM_VARIABLE_SLIDER, "INTEGER"},
};

}  // namespace

bool ov_form_variable_kind_for_control(uint32_t control_type, uint32_t *out_kind,
                                       const char **out_type_name) {
    const variable_row *found = nullptr;
    for (const variable_row &row : kVariables) {
        if (row.control_type == control_type) {
            found = &row;
            break;
        }
    }
    if (out_kind != nullptr) {
        *out_kind = found != nullptr ? found->kind : OV_FORM_VARIABLE_NONE;
    }
    if (out_type_name != nullptr) {
        *out_type_name = found != nullptr ? found->type_name : nullptr;
    }
    return found != nullptr;
}
