// The module linker: module policy checks, bindings, import resolution and the text form.
#include "vm/linker.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "runtime/text_format.h"
#include "vm/builtins.h"
#include "vm/bytecode.h"
#include "vm/types.h"

namespace {

// Maps the pair an import asks for, module and symbol, to the pair the runtime is called with. All
// four texts are heap copies owned by the linker and freed in ov_vm_linker_destroy.
struct link_binding {
    uint32_t kind;  // OV_MODULE_SYMBOL_NATIVE or OV_MODULE_SYMBOL_BUILTIN
    char *module_name;
    char *symbol;
    char *runtime_module_name;  // "" when none was given
    char *runtime_symbol;
};

// One row per import, written by linking and read by ov_vm_linker_resolve_import. The resolution
// only borrows its texts from bindings and modules, so it is valid no longer than the linker holds
// them. Growth of the bindings array does no harm, as the texts are separate allocations.
struct link_import_entry {
    const ov_bytecode_module *importer;
    size_t import_index;
    ov_vm_link_resolution resolution;
    // After a successful link, 0 can only mean an optional import that found nothing.
    uint8_t resolved;
};

constexpr size_t kInitialModules = 8;
constexpr size_t kInitialBindings = 32;
// Each built-in is registered under both of these module names, so an import may use either one.
const char *const kCoreModules[] = {"zarno.core", "orvel.core"};

// Indexed directly by the numeric status, so the order must follow the status values. A new status
// needs its text at the matching position, or ov_vm_link_status_name gives the wrong name or the
// unknown one.
const char *const kStatusNames[] = {
    "ok",
    "invalid argument",
    "out of memory",
    "duplicate module",
    "duplicate symbol",
    "unresolved import",
    "version mismatch",
    "capability denied",
    "signature required",
    "not linked",
    "busy",
    "signature invalid",
};

}  // namespace

// Modules and bindings are the input, `imports` and `import_bases` the result of the last link.
// The result may be used only while `linked` is set, and adding a module or a binding clears that
// flag.
struct ov_vm_linker {
    ov_vm_linker_config config;
    ov_bytecode_module **modules;  // each retained once
    size_t module_count;
    size_t module_capacity;
    link_binding *bindings;
    size_t binding_count;
    size_t binding_capacity;
    link_import_entry *imports;
    size_t import_count;   // entries filled so far
    // With modules of 2, 0 and 3 imports the bases are 0, 2 and 2, so import 1 of the third module
    // is entry 3.
    size_t *import_bases;  // per module: its first entry in `imports`
    uint8_t linked;
    // Set while ov_vm_linker_link runs; adding a module or starting another link is refused during
    // that time.
    uint8_t busy;
};

namespace {

// Records a failure and hands its status back, so that callers can `return link_error_set(...)`.
ov_vm_link_status link_error_set(ov_vm_link_error *error, ov_vm_link_status status,
                                 const char *code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A null record is allowed, and the caller then learns only the status. Otherwise the old message
// is freed before the new one is formatted, so no argument may point into it.
ov_vm_link_status link_error_set(ov_vm_link_error *error, ov_vm_link_status status,
                                 const char *code, const char *format, ...) {
    if (error == nullptr) {
        return status;
    }
    // Only a record that was initialised owns its message; any other holds garbage.
    if (error->size == sizeof *error) {
        std::free(error->message);
    }
    // Clearing drops the freed pointer, and setting the size marks the record as initialised, so
    // that the next failure knows it may free the message.
    std::memset(error, 0, sizeof *error);
    error->size = sizeof *error;
    error->status = status;
    // Copies at most one byte less than the field holds; the last byte stays zero from the
    // clearing above, which ends even a cut-off code.
    std::strncpy(error->code, code, sizeof error->code - 1);
    va_list args;
    va_start(args, format);
    error->message = ov_text_vformat("link error", format, args);
    va_end(args);
    return status;
}

// Makes room for one more item, doubling when full: from an initial 8 the capacity goes to 16 and
// then 32. The array may move, so pointers and references to its elements do not survive the call.
// Items are moved as raw bytes, so T must be a plain structure.
template <typename T>
void grow_for_one(T *&items, size_t count, size_t &capacity, size_t initial) {
    if (count < capacity) {
        return;
    }
    const size_t next = capacity == 0 ? initial : capacity * 2;
    items = static_cast<T *>(ov_xrealloc(items, next * sizeof(T)));
    capacity = next;
}

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// Appends without the duplicate check: the built-in rows are known to be distinct.
void binding_append(ov_vm_linker *linker, uint32_t kind, const char *module_name,
                    const char *symbol, const char *runtime_module_name,
                    const char *runtime_symbol) {
    // Growth comes before the reference is taken, because it may move the array.
    grow_for_one(linker->bindings, linker->binding_count, linker->binding_capacity,
                 kInitialBindings);
    link_binding &binding = linker->bindings[linker->binding_count++];
    binding.kind = kind;
    binding.module_name = ov_xstrdup(module_name);
    binding.symbol = ov_xstrdup(symbol);
    // Stored as an empty text rather than null, so readers of a binding can rely on a string being
    // there.
    binding.runtime_module_name =
        ov_xstrdup(runtime_module_name != nullptr ? runtime_module_name : "");
    binding.runtime_symbol = ov_xstrdup(runtime_symbol);
    // A new binding can change what an import resolves to, so the earlier import table no longer
    // counts and the linker must link again.
    linker->linked = 0;
}

// The kind is part of the key, so one module and symbol pair may be bound once as native and once
// as built-in. Names match without regard to ASCII case. The pointer goes into the bindings array
// and is good only until the next append.
const link_binding *find_binding(const ov_vm_linker *linker, uint32_t kind, const char *module_name,
                                 const char *symbol) {
    for (size_t i = 0; i < linker->binding_count; ++i) {
        const link_binding &binding = linker->bindings[i];
        if (binding.kind == kind && ov_ascii_iequal(binding.module_name, module_name) &&
            ov_ascii_iequal(binding.symbol, symbol)) {
            return &binding;
        }
    }
    return nullptr;
}

// The checked way to add a binding, used by the public bind functions. It lets an empty runtime
// module name pass, so a caller that needs one must test it beforehand.
ov_vm_link_status binding_add(ov_vm_linker *linker, uint32_t kind, const char *module_name,
                              const char *symbol, const char *runtime_module_name,
                              const char *runtime_symbol, ov_vm_link_error *error) {
    if (!has_text(module_name) || !has_text(symbol) || !has_text(runtime_symbol)) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "binding names must be nonempty");
    }
    // A second binding for the same key is refused and the first stays in force; there is no
    // replacement.
    if (find_binding(linker, kind, module_name, symbol) != nullptr) {
        return link_error_set(error, OV_VM_LINK_DUPLICATE_SYMBOL, "OVL6004",
                              "binding '%s::%s' is already registered", module_name, symbol);
    }
    binding_append(linker, kind, module_name, symbol, runtime_module_name, runtime_symbol);
    return OV_VM_LINK_OK;
}

// The rows only borrow what they point to, so freeing the arrays is enough. Nulling the pointers
// and the count lets this run before each link and again on destruction.
void import_table_free(ov_vm_linker *linker) {
    std::free(linker->imports);
    std::free(linker->import_bases);
    linker->imports = nullptr;
    linker->import_bases = nullptr;
    linker->import_count = 0;
}

// ov_vm_linker_add_module refuses names that differ only in ASCII case, so the first match is also
// the only one.
ov_bytecode_module *module_named(const ov_vm_linker *linker, const char *name) {
    for (size_t i = 0; i < linker->module_count; ++i) {
        if (ov_ascii_iequal(ov_bytecode_module_name(linker->modules[i]), name)) {
            return linker->modules[i];
        }
    }
    return nullptr;
}

// The signature policy, in its order: metadata first, then a verifier when one is required or
// configured. A signed module with no verifier and no requirement is accepted unverified.
ov_vm_link_status check_signature(const ov_vm_linker *linker, ov_bytecode_module *module,
                                  ov_vm_link_error *error) {
    const ov_vm_linker_config &config = linker->config;
    const char *name = ov_bytecode_module_name(module);
    size_t signature_length = 0;
    const uint8_t *signature = ov_bytecode_module_signature(module, &signature_length);
    // A signature pointer with zero length counts as unsigned.
    const bool is_signed = signature != nullptr && signature_length > 0;
    // Either requirement refuses an unsigned module here, so past this point a module that must be
    // verified does have a signature.
    if (!is_signed && (config.require_signature_metadata != 0 ||
                       config.require_cryptographic_verification != 0)) {
        return link_error_set(error, OV_VM_LINK_SIGNATURE_REQUIRED, "OVL6008",
                              "module '%s' has no package signature metadata", name);
    }
    // Without this test a required verification would be skipped silently, as the verifier block
    // below runs only if there is a verifier.
    if (config.require_cryptographic_verification != 0 && config.verifier == nullptr) {
        return link_error_set(
            error, OV_VM_LINK_SIGNATURE_INVALID, "OVL6009",
            "module '%s' requires cryptographic verification, but no signature verifier is "
            "configured",
            name);
    }
    // An unsigned module that gets this far was not required to be signed, and it is accepted
    // without calling the verifier.
    if (is_signed && config.verifier != nullptr) {
        char message[OV_VM_SIGNATURE_MESSAGE_CAPACITY];
        // Starts empty, so a verifier that refuses without writing a reason leaves no random text
        // in the message.
        message[0] = '\0';
        const bool accepted = config.verifier(
            module, ov_bytecode_module_id(module), ov_bytecode_module_signature_algorithm(module),
            ov_bytecode_module_signer_name(module), signature, signature_length,
            config.verifier_user_data, message, sizeof message);
        // A verifier may fill the whole buffer without a terminator.
        message[sizeof message - 1] = '\0';
        if (!accepted) {
            // With a reason the message ends in ": " and that text; without one both parts are
            // empty and it ends after the module name.
            const bool said = message[0] != '\0';
            return link_error_set(error, OV_VM_LINK_SIGNATURE_INVALID, "OVL6009",
                                  "signature verification failed for module '%s'%s%s", name,
                                  said ? ": " : "", said ? message : "");
        }
    }
    return OV_VM_LINK_OK;
}

// Two modules exporting one symbol of one kind are ambiguous for an unqualified import; when the
// configuration refuses that, it is refused before any import is resolved. Each pair of modules
// is compared once, in add order.
ov_vm_link_status check_ambiguous_exports(const ov_vm_linker *linker, ov_vm_link_error *error) {
    for (size_t m = 0; m < linker->module_count; ++m) {
        const ov_bytecode_module *first = linker->modules[m];
        // Starting at m + 1 compares three modules as 0-1, 0-2 and 1-2 and never a module with
        // itself, so repeated exports inside one module are not looked at.
        for (size_t n = m + 1; n < linker->module_count; ++n) {
            const ov_bytecode_module *second = linker->modules[n];
            const size_t first_count = ov_bytecode_module_export_count(first);
            const size_t second_count = ov_bytecode_module_export_count(second);
            for (size_t i = 0; i < first_count; ++i) {
                // An export that cannot be read ends the check with an error, whereas
                // ov_vm_linker_resolve passes over such a record.
                ov_bytecode_export a{};
                if (!ov_bytecode_module_export_at(first, i, &a)) {
                    return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                                          "module '%s' contains an unreadable export record",
                                          ov_bytecode_module_name(first));
                }
                for (size_t j = 0; j < second_count; ++j) {
                    ov_bytecode_export b{};
                    if (!ov_bytecode_module_export_at(second, j, &b)) {
                        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                                              "module '%s' contains an unreadable export record",
                                              ov_bytecode_module_name(second));
                    }
                    // The kinds must agree as well, so a function and a class may share a name
                    // across modules.
                    if (a.kind == b.kind && ov_ascii_iequal(a.symbol, b.symbol)) {
                        return link_error_set(
                            error, OV_VM_LINK_DUPLICATE_SYMBOL, "OVL6004",
                            "unqualified export '%s' is provided by both '%s' and '%s'", a.symbol,
                            ov_bytecode_module_name(first), ov_bytecode_module_name(second));
                    }
                }
            }
        }
    }
    return OV_VM_LINK_OK;
}

// One import: resolve it, check the version of an exporting module, and refuse a required
// import that found nothing.
ov_vm_link_status link_one_import(const ov_vm_linker *linker, const ov_bytecode_module *importer,
                                  const ov_bytecode_import &import, link_import_entry *entry,
                                  ov_vm_link_error *error) {
    // The resolution is written straight into the table row and remains there for
    // ov_vm_linker_resolve_import to read later.
    entry->resolved =
        ov_vm_linker_resolve(linker, import.module, import.symbol, import.kind, &entry->resolution)
            ? 1
            : 0;
    // Bindings leave resolution.module null, so a version constraint on a native or built-in
    // import is not tested. An empty constraint accepts whatever version is loaded.
    if (entry->resolved != 0 && entry->resolution.module != nullptr &&
        has_text(import.constraint)) {
        const char *version = ov_bytecode_module_version(entry->resolution.module);
        // This applies to optional imports too: being optional excuses a symbol that was not
        // found, not one found in the wrong version.
        if (!ov_semver_satisfies(version, import.constraint)) {
            return link_error_set(error, OV_VM_LINK_VERSION_MISMATCH, "OVL6006",
                                  "module '%s' imports %s::%s version '%s', but version '%s' is "
                                  "loaded",
                                  ov_bytecode_module_name(importer), import.module, import.symbol,
                                  import.constraint, version);
        }
    }
    if (entry->resolved == 0 && import.optional == 0) {
        return link_error_set(error, OV_VM_LINK_UNRESOLVED_IMPORT, "OVL6005",
                              "module '%s' cannot resolve required %s import %s::%s",
                              ov_bytecode_module_name(importer),
                              ov_bytecode_symbol_kind_name(import.kind), import.module,
                              import.symbol);
    }
    return OV_VM_LINK_OK;
}

// Counts all imports first, which gives the bases and the table size, and then resolves them in
// the same order. The old tables must already be gone, since their pointers are overwritten here.
// After a failure the tables may be half filled; they stay unused because `linked` remains 0, and
// the next link or the destruction frees them.
ov_vm_link_status link_all(ov_vm_linker *linker, ov_vm_link_error *error) {
    size_t total = 0;
    linker->import_bases =
        static_cast<size_t *>(ov_xcalloc(linker->module_count + 1, sizeof(size_t)));
    for (size_t m = 0; m < linker->module_count; ++m) {
        const size_t count = ov_bytecode_module_import_count(linker->modules[m]);
        linker->import_bases[m] = total;
        // Written as a subtraction so that the test itself cannot overflow: earlier rounds kept
        // `total` within the limit. It protects both the sum and the later multiplication by the
        // row size.
        if (count > SIZE_MAX / sizeof(link_import_entry) - total) {
            return link_error_set(error, OV_VM_LINK_OUT_OF_MEMORY, "OVL6002",
                                  "combined module import count overflows host size limits");
        }
        total += count;
    }
    // At least one row is requested, so a program without imports does not ask for zero bytes.
    linker->imports = static_cast<link_import_entry *>(
        ov_xcalloc(total == 0 ? 1 : total, sizeof(link_import_entry)));
    // Runs before any import is resolved, so a clash is reported even if no import uses the
    // symbol.
    if (linker->config.reject_ambiguous_exports != 0) {
        ov_vm_link_status status = check_ambiguous_exports(linker, error);
        if (status != OV_VM_LINK_OK) {
            return status;
        }
    }
    for (size_t m = 0; m < linker->module_count; ++m) {
        const ov_bytecode_module *module = linker->modules[m];
        const size_t count = ov_bytecode_module_import_count(module);
        for (size_t i = 0; i < count; ++i) {
            ov_bytecode_import import{};
            // The count is asked for again in this pass, and the first half of the test stops a
            // larger answer from writing past the end of the table.
            if (linker->import_count >= total ||
                !ov_bytecode_module_import_at(module, i, &import)) {
                return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                                      "module import table changed or is inconsistent during "
                                      "linking");
            }
            // Rows are filled by module and then by import index, which is the layout import_bases
            // describes; any other order would break the lookup by base plus index.
            link_import_entry *entry = &linker->imports[linker->import_count++];
            entry->importer = module;
            entry->import_index = i;
            ov_vm_link_status status = link_one_import(linker, module, import, entry, error);
            if (status != OV_VM_LINK_OK) {
                return status;
            }
        }
    }
    // The opposite case: fewer imports than were counted would leave empty rows and shift those of
    // later modules away from their bases.
    if (linker->import_count != total) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "module import table changed or is inconsistent during linking");
    }
    return OV_VM_LINK_OK;
}

}  // namespace

// Needed before a record's first use, because link_error_set uses the size to tell an owned
// message from garbage. It does not free anything, so a record that already holds a message goes
// through ov_vm_link_error_free first. Returns its argument, null included.
ov_vm_link_error *ov_vm_link_error_init(ov_vm_link_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->size = sizeof *error;
    }
    return error;
}

// The record must have been initialised, since its message is freed without looking at the size.
// Afterwards the size is 0 and the message null, so a second call does nothing harmful and
// link_error_set can still fill the record.
void ov_vm_link_error_free(ov_vm_link_error *error) {
    if (error == nullptr) {
        return;
    }
    std::free(error->message);
    std::memset(error, 0, sizeof *error);
}

const char *ov_vm_link_status_name(uint32_t status) {
    // The status is unsigned, so one comparison covers every value outside the table.
    if (status < sizeof kStatusNames / sizeof kStatusNames[0]) {
        return kStatusNames[status];
    }
    return "unknown link status";
}

// Prints nothing for a null record or a success status. Missing parts are filled in: OVL6000 for
// an empty code and the status name for a missing message.
void ov_vm_link_error_print(const ov_vm_link_error *error, FILE *stream) {
    if (error == nullptr || error->status == OV_VM_LINK_OK) {
        return;
    }
    std::fprintf(
        stream != nullptr ? stream : stderr, "linker: error %s: %s\n",
        error->code[0] != '\0' ? error->code : "OVL6000",
        error->message != nullptr ? error->message : ov_vm_link_status_name(error->status));
}

ov_vm_linker_config *ov_vm_linker_config_init(ov_vm_linker_config *config) {
    if (config != nullptr) {
        std::memset(config, 0, sizeof *config);
        config->size = sizeof *config;
        // All bits set means that no capability is denied by default. Left at 0, the field would
        // refuse every module that requires any. The other policy fields stay zero, so no
        // signature is demanded and no verifier is set.
        config->allowed_capabilities = UINT64_MAX;
    }
    return config;
}

// A null configuration selects the defaults. The configuration is copied into the linker, but
// verifier_user_data is copied as a pointer and must outlive the linker's calls to the verifier.
ov_vm_linker *ov_vm_linker_create(const ov_vm_linker_config *config, ov_vm_link_error *error) {
    ov_vm_linker_config defaults;
    ov_vm_linker_config_init(&defaults);
    // A smaller structure is refused because copying it would read past its end. A larger one is
    // accepted, and only the fields known here are taken.
    if (config != nullptr && config->size < sizeof *config) {
        link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                       "linker configuration has an incompatible structure size");
        return nullptr;
    }
    auto *linker = static_cast<ov_vm_linker *>(ov_xcalloc(1, sizeof(ov_vm_linker)));
    linker->config = config != nullptr ? *config : defaults;
    // Stores the size of the linker's own copy, which can differ from what a larger structure
    // reported.
    linker->config.size = sizeof linker->config;
    for (const char *core : kCoreModules) {
        // Ids of built-ins start at 1 and include OV_BUILTIN_COUNT itself, hence the unusual loop
        // bounds.
        for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
            const char *name = ov_builtin_definition_for_id(id)->name;
            // Whichever module name the import uses, the runtime module is "zarno.core", so both
            // lead to the same built-in.
            binding_append(linker, OV_MODULE_SYMBOL_BUILTIN, core, name, "zarno.core", name);
        }
    }
    return linker;
}

// Gives back the one reference taken per module; a module that others still hold lives on.
// Resolutions handed out earlier borrow from this linker and must not be used afterwards.
void ov_vm_linker_destroy(ov_vm_linker *linker) {
    if (linker == nullptr) {
        return;
    }
    for (size_t i = 0; i < linker->module_count; ++i) {
        ov_bytecode_module_free(linker->modules[i]);
    }
    std::free(linker->modules);
    for (size_t i = 0; i < linker->binding_count; ++i) {
        link_binding &binding = linker->bindings[i];
        std::free(binding.module_name);
        std::free(binding.symbol);
        std::free(binding.runtime_module_name);
        std::free(binding.runtime_symbol);
    }
    std::free(linker->bindings);
    import_table_free(linker);
    std::free(linker);
}

// All checks come before the first change, so a refused module leaves the linker as it was,
// including its linked state. On success the linker takes a reference of its own and the caller
// keeps the one it had.
ov_vm_link_status ov_vm_linker_add_module(ov_vm_linker *linker, ov_bytecode_module *module,
                                          ov_vm_link_error *error) {
    if (linker == nullptr || module == nullptr) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "linker and bytecode module are required");
    }
    if (linker->busy != 0) {
        return link_error_set(error, OV_VM_LINK_BUSY, "OVL6010", "linker is busy");
    }
    const char *name = ov_bytecode_module_name(module);
    // Names must be unique because imports and lookups find a module by name alone.
    if (module_named(linker, name) != nullptr) {
        return link_error_set(error, OV_VM_LINK_DUPLICATE_MODULE, "OVL6003",
                              "module name '%s' is already loaded", name);
    }
    // Keeps the required bits that are not allowed: required 0x6 with allowed 0x3 leaves 0x4, and
    // that value appears in the message.
    const uint64_t denied =
        ov_bytecode_module_required_capabilities(module) & ~linker->config.allowed_capabilities;
    if (denied != 0) {
        return link_error_set(error, OV_VM_LINK_CAPABILITY_DENIED, "OVL6007",
                              "module '%s' requires denied capability bits 0x%016llx", name,
                              static_cast<unsigned long long>(denied));
    }
    ov_vm_link_status status = check_signature(linker, module, error);
    if (status != OV_VM_LINK_OK) {
        return status;
    }
    grow_for_one(linker->modules, linker->module_count, linker->module_capacity, kInitialModules);
    linker->modules[linker->module_count++] = ov_bytecode_module_retain(module);
    // The import table has no base for the new module, so it cannot be used until the next link.
    linker->linked = 0;
    return OV_VM_LINK_OK;
}

// The runtime module is fixed; a caller chooses only the names seen by imports and the built-in
// they lead to.
ov_vm_link_status ov_vm_linker_bind_builtin(ov_vm_linker *linker, const char *module_name,
                                            const char *symbol, const char *runtime_symbol,
                                            ov_vm_link_error *error) {
    if (linker == nullptr) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001", "linker is required");
    }
    return binding_add(linker, OV_MODULE_SYMBOL_BUILTIN, module_name, symbol, "zarno.core",
                       runtime_symbol, error);
}

ov_vm_link_status ov_vm_linker_bind_native(ov_vm_linker *linker, const char *module_name,
                                           const char *symbol, const char *runtime_module_name,
                                           const char *runtime_symbol, ov_vm_link_error *error) {
    if (linker == nullptr) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001", "linker is required");
    }
    // Tested here because binding_add accepts an empty runtime module name, which a native call
    // cannot do without.
    if (!has_text(runtime_module_name)) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "native runtime module name is required");
    }
    return binding_add(linker, OV_MODULE_SYMBOL_NATIVE, module_name, symbol, runtime_module_name,
                       runtime_symbol, error);
}

// Binds each function of each registered module under its own name, so the imported pair and the
// runtime pair are the same.
ov_vm_link_status ov_vm_linker_bind_static_native_modules(
    ov_vm_linker *linker, const ov_static_native_module_registry *registry,
    ov_vm_link_error *error) {
    if (linker == nullptr) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "linker is required for static native-module binding");
    }
    // Having no static modules is an ordinary case and counts as success.
    if (registry == nullptr || registry->entry_count == 0) {
        return OV_VM_LINK_OK;
    }
    char message[384];
    message[0] = '\0';
    // The registry is validated as a whole before the first binding is added, so a malformed one
    // changes nothing in the linker.
    if (!ov_static_native_module_registry_validate(registry, message, sizeof message)) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                              "invalid static native-module registry: %s",
                              message[0] != '\0' ? message : "validation failed");
    }
    const uint64_t count = ov_static_native_module_count(registry);
    for (uint64_t e = 0; e < count; ++e) {
        const ov_native_module_descriptor *descriptor =
            ov_static_native_module_descriptor_at(registry, e);
        if (descriptor == nullptr) {
            continue;
        }
        for (uint64_t f = 0; f < descriptor->function_count; ++f) {
            // The test sits inside the function loop, so a module without functions is passed over
            // whatever its name is.
            if (!has_text(descriptor->name)) {
                return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001",
                                      "native runtime module name is required");
            }
            const char *function = descriptor->functions[f].name;
            ov_vm_link_status status =
                binding_add(linker, OV_MODULE_SYMBOL_NATIVE, descriptor->name, function,
                            descriptor->name, function, error);
            // Stops at the first refused binding, for instance a duplicate. Those added before it
            // stay registered.
            if (status != OV_VM_LINK_OK) {
                return status;
            }
        }
    }
    return OV_VM_LINK_OK;
}

// Returns a borrowed pointer without taking a reference; a caller that keeps the module beyond the
// linker's life must retain it. It works before linking as well.
ov_bytecode_module *ov_vm_linker_find_module(const ov_vm_linker *linker, const char *name) {
    if (linker == nullptr || name == nullptr) {
        return nullptr;
    }
    return module_named(linker, name);
}

// Both halves of the id must match. Modules are searched in the order they were added and the
// first match is returned, borrowed as in the search by name.
ov_bytecode_module *ov_vm_linker_find_module_by_id(const ov_vm_linker *linker, uint64_t high,
                                                   uint64_t low) {
    if (linker == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < linker->module_count; ++i) {
        ov_bytecode_module *module = linker->modules[i];
        if (ov_bytecode_module_id_high64(module) == high &&
            ov_bytecode_module_id_low64(module) == low) {
            return module;
        }
    }
    return nullptr;
}

// Looks in the current modules and bindings and does not need a finished link; linking itself uses
// it for each import. `out` may be null when only the existence matters, and it is cleared first,
// so a false result leaves no old data in it.
bool ov_vm_linker_resolve(const ov_vm_linker *linker, const char *module_name, const char *symbol,
                          uint32_t kind, ov_vm_link_resolution *out) {
    if (out != nullptr) {
        std::memset(out, 0, sizeof *out);
    }
    if (linker == nullptr || module_name == nullptr || symbol == nullptr) {
        return false;
    }
    // The kind decides where to look: native and built-in symbols live only in the bindings, other
    // kinds only in module exports. An import of one sort never falls back to the other.
    if (kind == OV_MODULE_SYMBOL_NATIVE || kind == OV_MODULE_SYMBOL_BUILTIN) {
        const link_binding *binding = find_binding(linker, kind, module_name, symbol);
        if (binding == nullptr) {
            return false;
        }
        if (out != nullptr) {
            // `module` and `target_id` stay zero for a binding, which is how link_one_import knows
            // that there is no module version to check.
            out->kind = kind;
            out->module_name = binding->module_name;
            out->symbol = binding->symbol;
            out->target_name = binding->symbol;
            out->runtime_module_name = binding->runtime_module_name;
            out->runtime_symbol = binding->runtime_symbol;
        }
        return true;
    }
    // Only the module of that name is searched: an import names where its symbol lives.
    const ov_bytecode_module *module = module_named(linker, module_name);
    if (module == nullptr) {
        return false;
    }
    const size_t count = ov_bytecode_module_export_count(module);
    for (size_t i = 0; i < count; ++i) {
        ov_bytecode_export entry{};
        // An unreadable export is passed over, and the search goes on with the next one.
        if (!ov_bytecode_module_export_at(module, i, &entry)) {
            continue;
        }
        if (entry.kind == kind && ov_ascii_iequal(entry.symbol, symbol)) {
            if (out != nullptr) {
                out->kind = kind;
                // The module and its texts are borrowed. The target id counts within this module,
                // so the image builder has to add the module's base to it.
                out->module = module;
                out->module_name = ov_bytecode_module_name(module);
                out->symbol = entry.symbol;
                out->target_name = entry.target;
                out->target_id = entry.target_id;
            }
            return true;
        }
    }
    return false;
}

ov_vm_link_status ov_vm_linker_link(ov_vm_linker *linker, ov_vm_link_error *error) {
    if (linker == nullptr) {
        return link_error_set(error, OV_VM_LINK_INVALID_ARGUMENT, "OVL6001", "linker is required");
    }
    if (linker->busy != 0) {
        return link_error_set(error, OV_VM_LINK_BUSY, "OVL6010", "linker is busy");
    }
    // Cleared before any work, so a failed attempt leaves the linker unlinked even if an earlier
    // link had succeeded.
    linker->linked = 0;
    linker->busy = 1;
    import_table_free(linker);
    // link_all has many failure returns; keeping it in a function of its own lets `busy` be reset
    // here on every one of them.
    const ov_vm_link_status status = link_all(linker, error);
    linker->busy = 0;
    linker->linked = status == OV_VM_LINK_OK ? 1 : 0;
    return status;
}

bool ov_vm_linker_is_linked(const ov_vm_linker *linker) {
    return linker != nullptr && linker->linked != 0;
}

size_t ov_vm_linker_module_count(const ov_vm_linker *linker) {
    return linker != nullptr ? linker->module_count : 0;
}

// The index follows the order in which modules were added. The image builder takes its joined
// numbering from it, so a change of this order would change the ids in the image.
ov_bytecode_module *ov_vm_linker_module_at(const ov_vm_linker *linker, size_t index) {
    if (linker == nullptr || index >= linker->module_count) {
        return nullptr;
    }
    return linker->modules[index];
}

// Reads the stored result of the last link instead of searching again. False covers bad arguments,
// an unlinked state, an unknown module, an index out of range and an optional import that found
// nothing; the caller cannot tell them apart.
bool ov_vm_linker_resolve_import(const ov_vm_linker *linker, const ov_bytecode_module *module,
                                 size_t import_index, ov_vm_link_resolution *out) {
    if (out != nullptr) {
        std::memset(out, 0, sizeof *out);
    }
    // Without a valid link the bases may be missing or belong to an older list of modules.
    if (linker == nullptr || linker->linked == 0 || module == nullptr) {
        return false;
    }
    for (size_t m = 0; m < linker->module_count; ++m) {
        if (linker->modules[m] != module) {
            continue;
        }
        // Keeps the index inside this module's rows. With bases 0 and 2, index 2 of the first
        // module would otherwise read the first import of the second.
        if (import_index >= ov_bytecode_module_import_count(module)) {
            return false;
        }
        const link_import_entry &entry = linker->imports[linker->import_bases[m] + import_index];
        // The row repeats its importer and index, which confirms that base plus index led to the
        // right one before it is used.
        if (entry.importer != module || entry.import_index != import_index || entry.resolved == 0) {
            return false;
        }
        if (out != nullptr) {
            *out = entry.resolution;
        }
        return true;
    }
    return false;
}

// A null stream means standard output here, while ov_vm_link_error_print falls back to standard
// error. Modules are listed in either state, imports only after a successful link.
void ov_vm_linker_dump(const ov_vm_linker *linker, FILE *stream) {
    FILE *out = stream != nullptr ? stream : stdout;
    if (linker == nullptr) {
        std::fputs("<null Zarno module linker>\n", out);
        return;
    }
    std::fprintf(out, "Zarno module linker: %zu module%s, %zu binding%s, state=%s\n",
                 linker->module_count, linker->module_count == 1 ? "" : "s", linker->binding_count,
                 linker->binding_count == 1 ? "" : "s",
                 linker->linked != 0 ? "linked" : "unlinked");
    for (size_t i = 0; i < linker->module_count; ++i) {
        const ov_bytecode_module *module = linker->modules[i];
        char id[65];
        ov_bytecode_module_id_hex(module, id);
        // The precision in "%.16s" shortens the id to its first 16 characters.
        std::fprintf(
            out, "  module %s %s id=%.16s imports=%zu exports=%zu capabilities=0x%016llx\n",
            ov_bytecode_module_name(module), ov_bytecode_module_version(module), id,
            ov_bytecode_module_import_count(module), ov_bytecode_module_export_count(module),
            static_cast<unsigned long long>(ov_bytecode_module_required_capabilities(module)));
    }
    // After a failed link the import table can be half filled, so its rows are shown only in the
    // linked state.
    if (linker->linked == 0) {
        return;
    }
    for (size_t i = 0; i < linker->import_count; ++i) {
        const link_import_entry &entry = linker->imports[i];
        ov_bytecode_import import{};
        if (!ov_bytecode_module_import_at(entry.importer, entry.import_index, &import)) {
            std::fputs("  import <invalid> -> unresolved\n", out);
            continue;
        }
        // An unresolved row can be called optional without looking at the import, because a
        // required one would have made the link fail.
        std::fprintf(out, "  import %s:%s -> %s\n", ov_bytecode_module_name(entry.importer),
                     import.local_name, entry.resolved != 0 ? "resolved" : "optional-unresolved");
    }
}
