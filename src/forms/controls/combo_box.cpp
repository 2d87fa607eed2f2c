// ComboBox members and methods.
#include "forms/controls/combo_box.h"

#include <cstring>

#include "forms/controls/control_support.h"
#include "runtime/platform/platform.h"

namespace {

// A text lent by a STRING value the call holds a reference to; empty when `holder` is NULL.
struct selected_text {
    // Holding its own reference lets the text outlive the list or member it came from.
    // replace_items still searches for it after "Items" has been set to a new ARRAY.
    ov_value holder{};  // one reference, or the NULL value

    const char *data() const { return ov_value_string_data(&holder); }
    uint64_t length() const { return ov_value_string_length(&holder); }
    // Releases the reference when the scope ends, on each return path alike. Pass the struct by
    // reference only: a plain copy would carry the same holder and release it twice.
    ~selected_text() { ov_value_release(&holder); }
};

// A value that is not a STRING, or is NULL, compares unequal. Lengths are compared first, so
// memcmp stays within both texts, and it is skipped for length 0, where the data pointers need not
// be usable.
bool text_equals(const ov_value *item, const char *data, uint64_t length) {
    return zarno_form_control_is_string(item) && ov_value_string_length(item) == length &&
           (length == 0 || std::memcmp(ov_value_string_data(item), data, length) == 0);
}

// The selected text: "SelectedValue" when it is a STRING (even an empty one), else the item at
// "SelectedIndex", else empty.
void read_selected_text(const ov_value *map, selected_text *text) {
    const ov_value *value = zarno_form_control_map_get(map, "SelectedValue");
    // An empty "SelectedValue" also ends the search here, so the text stays empty even when
    // "SelectedIndex" points at an item. replace_items then falls back to the index.
    if (zarno_form_control_is_string(value)) {
        text->holder = ov_value_copy(*value);
        return;
    }
    const ov_value *items = zarno_form_control_map_get(map, "Items");
    const ov_value *index = zarno_form_control_map_get(map, "SelectedIndex");
    // The sign is tested before the cast, because -1 (no selection) would otherwise turn into a
    // huge unsigned position. Where a condition fails, or the item is no STRING, the holder keeps
    // its initial value and the text reads as empty.
    if (items != nullptr && items->kind == OV_VALUE_ARRAY && index != nullptr &&
        index->kind == OV_VALUE_INTEGER && index->as.integer >= 0) {
        const ov_value *item = ov_array_at(items, static_cast<uint64_t>(index->as.integer));
        if (zarno_form_control_is_string(item)) {
            text->holder = ov_value_copy(*item);
        }
    }
}

// A missing "SelectedIndex", or one of another kind, counts as -1. The number is not compared with
// the item count here; replace_items does that against the new list.
int64_t previous_index(const ov_value *map) {
    const ov_value *index = zarno_form_control_map_get(map, "SelectedIndex");
    return index != nullptr && index->kind == OV_VALUE_INTEGER ? index->as.integer : -1;
}

// Position of the first item equal to the text byte for byte, -1 for none.
int64_t find_item(const ov_value *items, const char *data, uint64_t length) {
    const uint64_t count = ov_array_count(items);
    // Duplicates resolve to the lowest position: in [A, B, A] the text A gives 0, never 2. The
    // comparison respects letter case.
    for (uint64_t i = 0; i < count; ++i) {
        if (text_equals(ov_array_at(items, i), data, length)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// A new ARRAY holding references to the same STRINGs.
bool copy_items(const ov_value *items, ov_value *copy, zarno_form_control_error *error) {
    *copy = ov_value_array();
    const uint64_t count = ov_array_count(items);
    for (uint64_t i = 0; i < count; ++i) {
        if (!ov_array_append(copy, ov_value_copy(*ov_array_at(items, i)))) {
            // The half-built copy is released here, so after a failure the caller has nothing to
            // clean up and must not touch *copy.
            ov_value_release(copy);
            zarno_form_control_error_set(error, "ZFC5103", "out of memory copying ComboBox Items");
            return false;
        }
    }
    return true;
}

// Puts the new items in (taking over `items`) and moves the selection: to the first item with
// the previously selected text, else to the previous index while it exists, else to none.
bool replace_items(const ov_value *map, ov_value items, const selected_text &text, int64_t index,
                   zarno_form_control_error *error) {
    // A second handle to the same ARRAY node without a reference of its own. It is needed because
    // the set below takes over `items`, while the selection still has to be worked out from the
    // new list.
    const ov_value lent = items;  // the MAP holds the node once the set succeeds
    // The reference is given up whether or not the set succeeds, so callers must not release their
    // copy after this function fails.
    if (!zarno_form_control_map_set(map, "Items", items)) {
        zarno_form_control_error_set(error, "ZFC5103", "cannot update ComboBox Items");
        return false;
    }
    const uint64_t count = ov_array_count(&lent);
    int64_t selected = -1;
    // An empty text means there is nothing to follow, so it is not searched for. An item that is
    // itself "" is therefore kept by its index rather than found by its text.
    if (text.length() > 0) {
        selected = find_item(&lent, text.data(), text.length());
    }
    // Reached when the selected text is gone from the list. With [A, B, C] and B selected at 1,
    // removing B leaves [A, C]; B is not found, 1 is below 2, so C becomes selected. Had C at 2
    // been selected and removed, 2 would not be below 2 and the selection would end at -1.
    if (selected < 0 && index >= 0 && static_cast<uint64_t>(index) < count) {
        selected = index;
    }
    // With no selection "SelectedValue" becomes an empty STRING, not NULL, so read_selected_text
    // later takes it as it stands.
    ov_value value = ov_value_string("");
    if (selected >= 0) {
        const ov_value *item = ov_array_at(&lent, static_cast<uint64_t>(selected));
        if (zarno_form_control_is_string(item)) {
            // The placeholder's reference is dropped before the variable is reused for the item's
            // own reference, which the set of "SelectedValue" then takes over.
            ov_value_release(&value);
            value = ov_value_copy(*item);
        }
    }
    // Both members are rewritten after each change of the items, even when the selection did not
    // move, so that index and text describe the same item of the new list.
    if (!zarno_form_control_map_set(map, "SelectedIndex", ov_value_integer(selected)) ||
        !zarno_form_control_map_set(map, "SelectedValue", value)) {
        zarno_form_control_error_set(error, "ZFC5103", "cannot update ComboBox selection");
        return false;
    }
    return true;
}

// `none` is the value zarno_form_control_method_of hands back for an unknown name; it has no row
// in kMethods.
enum class method {
    none,
    set_items,
    add_item,
    insert_item,
    remove_item_at,
    remove_item,
    clear,
    contains
};

// Names are matched ignoring ASCII letter case, so "additem" finds AddItem. A new method needs a
// row here, an id in the enum and a case in zarno_combobox_invoke.
constexpr zarno_form_control_method<method> kMethods[] = {
    {"SetItems", method::set_items},     {"AddItem", method::add_item},
    {"InsertItem", method::insert_item}, {"RemoveItemAt", method::remove_item_at},
    {"RemoveItem", method::remove_item}, {"ClearItems", method::clear},
    {"ContainsItem", method::contains},
};

constexpr auto failed = zarno_form_control_failed;
constexpr auto done = zarno_form_control_done;

}  // namespace

// Checks run from the outside in and stop at the first problem: kind, entry count, then each
// entry's kind and length. Callers may afterwards treat each entry as a STRING without testing it
// again.
bool zarno_form_control_string_array_valid(const ov_value *items, zarno_form_control_error *error) {
    if (items == nullptr || items->kind != OV_VALUE_ARRAY) {
        zarno_form_control_error_set(error, "ZFC5101",
                                     "ComboBox Items must be an ARRAY of STRING values");
        return false;
    }
    const uint64_t count = ov_array_count(items);
    // The limit itself is allowed: 10000 entries pass, 10001 fail.
    if (count > ZARNO_FORM_CONTROL_MAX_ENTRIES) {
        zarno_form_control_error_set(error, "ZFC5102",
                                     "ComboBox Items exceeds the limit of %u entries",
                                     static_cast<unsigned>(ZARNO_FORM_CONTROL_MAX_ENTRIES));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *item = ov_array_at(items, i);
        if (!zarno_form_control_is_string(item)) {
            // Entries are reported one-based, like the positions the methods take: the entry at i
            // = 0 is named as entry 1.
            zarno_form_control_error_set(
                error, "ZFC5101", "ComboBox Items entry %zu must be STRING, received %s",
                static_cast<size_t>(i + 1),
                item == nullptr ? "no value" : ov_value_kind_name(item->kind));
            return false;
        }
        if (ov_value_string_length(item) > ZARNO_FORM_CONTROL_MAX_TEXT) {
            zarno_form_control_error_set(error, "ZFC5102",
                                         "ComboBox Items entry %zu exceeds the maximum string size",
                                         static_cast<size_t>(i + 1));
            return false;
        }
    }
    return true;
}

// NOT_MINE means the name is not answered here, and leaves `out` and `error` untouched. Names are
// matched ignoring ASCII letter case.
int zarno_combobox_get_member(const ov_value *map, const char *name, ov_value *out,
                              zarno_form_control_error *error) {
    if (name == nullptr) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    if (ov_ascii_iequal(name, "ItemCount")) {
        const ov_value *items = zarno_form_control_map_get(map, "Items");
        // The whole list is checked before it is counted, so a single bad entry makes ItemCount
        // fail instead of returning a number.
        if (items == nullptr || !zarno_form_control_string_array_valid(items, error)) {
            return failed();
        }
        return done(out, ov_value_integer(static_cast<int64_t>(ov_array_count(items))));
    }
    if (ov_ascii_iequal(name, "SelectedValue")) {
        // Goes through the same lookup as the methods, so a control that only has "SelectedIndex"
        // still answers with the text of that item. The result is built from the bytes, and the
        // borrowed reference ends with this block.
        selected_text text;
        read_selected_text(map, &text);
        return done(out, ov_value_string_n(text.data(), text.length()));
    }
    return ZARNO_FORM_CONTROL_NOT_MINE;
}

// The current list must be valid before any method runs, SetItems and ClearItems included.
// Changing methods then share one path: check the arguments, build a copy, edit the copy, and hand
// it to replace_items. A failure before that last step leaves the control as it was.
int zarno_combobox_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                          uint64_t count, ov_value *out, zarno_form_control_error *error) {
    const method which = zarno_form_control_method_of(name, kMethods, method::none);
    if (which == method::none) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    const ov_value *items = zarno_form_control_map_get(map, "Items");
    if (items == nullptr || !zarno_form_control_string_array_valid(items, error)) {
        return failed();
    }
    selected_text text;
    // The old selection has to be read before "Items" is replaced, since its text may exist only
    // as an entry of the old list.
    read_selected_text(map, &text);
    const int64_t index = previous_index(map);
    const uint64_t item_count = ov_array_count(items);

    switch (which) {
        case method::set_items: {
            if (count != 1) {
                zarno_form_control_error_set(error, "ZFC5101",
                                             "SetItems() expects one ARRAY argument");
                return failed();
            }
            // Has no value until copy_items succeeds. The argument is validated first, which is
            // what allows copy_items to dereference each entry.
            ov_value copy;
            if (!zarno_form_control_string_array_valid(&arguments[0], error) ||
                !copy_items(&arguments[0], &copy, error)) {
                return failed();
            }
            // Counted now because replace_items takes over the copy, and the handle should not be
            // relied on afterwards.
            const uint64_t new_count = ov_array_count(&copy);
            if (!replace_items(map, copy, text, index, error)) {
                return failed();
            }
            return done(out, ov_value_integer(static_cast<int64_t>(new_count)));
        }
        case method::clear: {
            if (count != 0) {
                zarno_form_control_error_set(error, "ZFC5101", "ClearItems() expects no arguments");
                return failed();
            }
            // An empty text together with index -1 rules out both ways of keeping a selection, so
            // the control ends with "SelectedIndex" -1 and "SelectedValue" "". This case returns
            // without writing `out`.
            const selected_text none;
            return replace_items(map, ov_value_array(), none, -1, error) ? ZARNO_FORM_CONTROL_DONE
                                                                         : failed();
        }
        case method::contains: {
            if (count != 1 || !zarno_form_control_expect_string(&arguments[0], name, 1, error)) {
                return failed();
            }
            // Only reads, so the current list is searched directly without making a copy, and the
            // selection stays untouched.
            const int64_t found = find_item(items, ov_value_string_data(&arguments[0]),
                                            ov_value_string_length(&arguments[0]));
            return done(out, ov_value_logical(found >= 0 ? 1 : 0));
        }
        case method::add_item: {
            if (count != 1 || !zarno_form_control_expect_string(&arguments[0], name, 1, error)) {
                return failed();
            }
            ov_value copy;
            // Tested before copying, so a full list is refused without building an ARRAY of 10000
            // entries first.
            if (item_count >= ZARNO_FORM_CONTROL_MAX_ENTRIES) {
                zarno_form_control_error_set(error, "ZFC5102", "cannot add another ComboBox item");
                return failed();
            }
            if (!copy_items(items, &copy, error)) {
                return failed();
            }
            if (!ov_array_append(&copy, ov_value_copy(arguments[0]))) {
                ov_value_release(&copy);
                zarno_form_control_error_set(error, "ZFC5102", "cannot add another ComboBox item");
                return failed();
            }
            if (!replace_items(map, copy, text, index, error)) {
                return failed();
            }
            // Returns the new number of items, which is also the one-based position of the item
            // just added.
            return done(out, ov_value_integer(static_cast<int64_t>(item_count + 1)));
        }
        case method::insert_item: {
            if (count != 2 || arguments[0].kind != OV_VALUE_INTEGER) {
                zarno_form_control_error_set(
                    error, "ZFC5101", "InsertItem() expects a one-based INTEGER index and STRING");
                return failed();
            }
            if (!zarno_form_control_expect_string(&arguments[1], name, 2, error)) {
                return failed();
            }
            const int64_t position = arguments[0].as.integer;
            // One past the end is a legal position and appends: with 3 items the range is 1..4.
            // The lower bound is tested first so that the cast never sees a negative number.
            if (position < 1 || static_cast<uint64_t>(position) > item_count + 1) {
                zarno_form_control_error_set(
                    error, "ZFC5104", "InsertItem() index %lld is outside 1..%zu",
                    static_cast<long long>(position), static_cast<size_t>(item_count + 1));
                return failed();
            }
            if (item_count >= ZARNO_FORM_CONTROL_MAX_ENTRIES) {
                zarno_form_control_error_set(error, "ZFC5103", "cannot insert ComboBox item");
                return failed();
            }
            ov_value copy;
            if (!copy_items(items, &copy, error)) {
                return failed();
            }
            // The script counts from 1 and the ARRAY from 0, so position 1 inserts at 0. Inserting
            // ahead of the selected item shifts it, and replace_items finds it again by its text.
            if (!ov_array_insert(&copy, static_cast<uint64_t>(position - 1),
                                 ov_value_copy(arguments[1]))) {
                ov_value_release(&copy);
                zarno_form_control_error_set(error, "ZFC5103", "cannot insert ComboBox item");
                return failed();
            }
            if (!replace_items(map, copy, text, index, error)) {
                return failed();
            }
            return done(out, ov_value_integer(static_cast<int64_t>(item_count + 1)));
        }
        case method::remove_item_at: {
            if (count != 1 || arguments[0].kind != OV_VALUE_INTEGER) {
                zarno_form_control_error_set(error, "ZFC5101",
                                             "RemoveItemAt() expects one one-based INTEGER index");
                return failed();
            }
            const int64_t position = arguments[0].as.integer;
            // Unlike InsertItem, the position must name an existing item, so an empty list refuses
            // each index.
            if (position < 1 || static_cast<uint64_t>(position) > item_count) {
                zarno_form_control_error_set(
                    error, "ZFC5104", "RemoveItemAt() index %lld is outside 1..%zu",
                    static_cast<long long>(position), static_cast<size_t>(item_count));
                return failed();
            }
            ov_value copy;
            if (!copy_items(items, &copy, error)) {
                return failed();
            }
            // Receives the removed item, which is the method's result. From here on this function
            // must either release it or pass it on through `out`.
            ov_value removed = ov_value_null();
            if (!ov_array_remove(&copy, static_cast<uint64_t>(position - 1), &removed)) {
                ov_value_release(&copy);
                zarno_form_control_error_set(error, "ZFC5103", "cannot remove ComboBox item");
                return failed();
            }
            if (!replace_items(map, copy, text, index, error)) {
                ov_value_release(&removed);
                return failed();
            }
            return done(out, removed);
        }
        case method::remove_item: {
            if (count != 1 || !zarno_form_control_expect_string(&arguments[0], name, 1, error)) {
                return failed();
            }
            ov_value copy;
            if (!copy_items(items, &copy, error)) {
                return failed();
            }
            // The copy has the same order as the current list, so the position found is the one to
            // remove. Only the first of several equal items goes.
            const int64_t found = find_item(&copy, ov_value_string_data(&arguments[0]),
                                            ov_value_string_length(&arguments[0]));
            // A text that is not in the list is no failure: the removal is skipped, an unchanged
            // copy is stored, the selection is worked out again and the answer is false.
            if (found >= 0 && !ov_array_remove(&copy, static_cast<uint64_t>(found), nullptr)) {
                ov_value_release(&copy);
                zarno_form_control_error_set(error, "ZFC5103", "cannot remove ComboBox item");
                return failed();
            }
            if (!replace_items(map, copy, text, index, error)) {
                return failed();
            }
            return done(out, ov_value_logical(found >= 0 ? 1 : 0));
        }
        // Already answered before the switch; listed so that the switch names each value of the
        // enum.
        case method::none:
            break;
    }
    return ZARNO_FORM_CONTROL_NOT_MINE;
}
