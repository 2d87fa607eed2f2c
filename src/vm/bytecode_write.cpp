// The bytecode writer: encodes an IR module and its metadata into an image
// (layout in vm/bytecode_format.h).
//
// Invariant: every image the writer produces loads under the default loader
// options. So besides running the IR verifier it refuses whatever the reader
// would refuse: non-printable names, invalid import flags, exports that do not
// resolve to exactly their own target (default exports of two routines with
// one name among them), an IR import count that disagrees with the imports,
// and strings, tables, records and images beyond the default loader limits.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/crc32.h"
#include "runtime/platform/platform.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/types.h"

namespace {

// Turns an IR module and its write options into one byte image in memory, which the entry points
// at the end load back or write to a file. encode_ir_image drives the work: it verifies the IR,
// settles the options, reserves a zeroed header, appends the payload through a single image_writer
// and fills the header last, when size and checksum are known. A failure in the writer is sticky,
// so the encode functions append freely and ask ok() where a loop or result depends on it. The
// payload carries counts and lengths but no field names, so the order of the appends is the format
// itself.
constexpr uint64_t kFormatLimit = 0xFFFFFFFFu;
constexpr size_t kFirstCapacity = 4096;

// Tests a range, so a kind placed between the two bounds is accepted without a change here.
bool valid_kind(uint32_t kind) {
    return kind >= OV_MODULE_SYMBOL_FUNCTION && kind <= OV_MODULE_SYMBOL_BUILTIN;
}

const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Stands in for a missing type name, so property, slot and return types are stored as the text ANY
// instead of an empty string.
const char *or_any(const char *text) {
    return text != nullptr ? text : "ANY";
}

// The growing output image. After the first failure every append does nothing
// and the first error stays in the record.
class image_writer {
public:
    explicit image_writer(ov_bytecode_error *error) : error_(error) {
        ov_bytecode_limits_init(&limits_);
    }
    // Frees whatever release() has not handed out, which is why the error returns of
    // encode_ir_image need no cleanup of the image.
    ~image_writer() { free(data_); }

    bool ok() const { return !failed_; }
    size_t length() const { return length_; }
    // The pointer holds until the next append, which may move the buffer.
    uint8_t *data() { return data_; }
    const ov_bytecode_limits &limits() const { return limits_; }

    // Hands the bytes over to the caller.
    uint8_t *release() {
        // Clearing data_ keeps the destructor from freeing bytes the caller now owns. The length
        // and capacity keep their values, so nothing may be appended after this.
        uint8_t *data = data_;
        data_ = nullptr;
        return data;
    }

    // Returns false in all cases, so that checks can return its result directly. The format
    // attribute counts the hidden this as argument 1, which makes the format string argument 5 and
    // the first variadic one 6.
    bool fail(uint32_t status, uint64_t offset, const char *code, const char *format, ...)
        __attribute__((format(printf, 5, 6))) {
        if (!failed_) {
            failed_ = true;
            va_list args;
            va_start(args, format);
            ov_bytecode_error_setv(error_, status, offset, code, format, args);
            va_end(args);
        }
        return false;
    }

    // The one place where the buffer grows; all other appends end up here. The early return for a
    // count of 0 also lets a null pointer with no length pass, as string() and blob() may send
    // one, without reaching memcpy.
    void bytes(const void *data, size_t count) {
        if (failed_ || count == 0) {
            return;
        }
        size_t needed = 0;
        if (__builtin_add_overflow(length_, count, &needed)) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, length_, "OVB5008", "bytecode image size overflow");
            return;
        }
        if (needed > capacity_) {
            // Doubles until the bytes fit: with capacity 4096 and 10000 bytes needed it goes to
            // 8192 and then 16384. Past half of SIZE_MAX a doubling would wrap and the loop might
            // not end, so it takes the exact size instead.
            size_t next = capacity_ == 0 ? kFirstCapacity : capacity_;
            while (next < needed) {
                next = next > SIZE_MAX / 2 ? needed : next * 2;
            }
            data_ = static_cast<uint8_t *>(ov_xrealloc(data_, next));
            capacity_ = next;
        }
        memcpy(data_ + length_, data, count);
        length_ = needed;
    }

    void u8(uint8_t value) { bytes(&value, 1); }
    void u16(uint16_t value) {
        uint8_t raw[2];
        ov_bytecode_put_u16(raw, value);
        bytes(raw, sizeof raw);
    }
    void u32(uint32_t value) {
        uint8_t raw[4];
        ov_bytecode_put_u32(raw, value);
        bytes(raw, sizeof raw);
    }
    void u64(uint64_t value) {
        uint8_t raw[8];
        ov_bytecode_put_u64(raw, value);
        bytes(raw, sizeof raw);
    }
    void f64(double value) {
        uint64_t bits;
        // Copies the bit pattern, so negative zero and NaN payloads are stored exactly, with no
        // numeric conversion.
        memcpy(&bits, &value, sizeof bits);
        u64(bits);
    }
    void zeros(size_t count) {
        // The source array bounds the call: count must not exceed 64. The callers ask for 3, 7 and
        // kOvbHeaderSize bytes, so a header that outgrows the array needs a larger one here.
        static const uint8_t kZeros[64] = {};
        bytes(kZeros, count);
    }

    // Writes a u32 length and then the bytes without a terminator: "ab" becomes the length 2 and
    // two bytes. Null and the empty string both become a length of 0, so the image does not tell
    // them apart.
    void string(const char *text) {
        size_t length = text != nullptr ? strlen(text) : 0;
        if (!fits(length, limits_.max_string_bytes, "string byte")) {
            return;
        }
        u32(static_cast<uint32_t>(length));
        bytes(text, length);
    }

    void blob(const uint8_t *data, size_t length) {
        if (!fits(length, limits_.max_blob_bytes, "binary blob byte")) {
            return;
        }
        u32(static_cast<uint32_t>(length));
        bytes(data, length);
    }

    // A count or length must fit the format's u32 and stay within the
    // default loader limit the reader holds it to.
    bool fits(uint64_t count, uint32_t limit, const char *word) {
        // Reports an earlier failure as false too, so a caller that tests this result also stops
        // for an append that failed before it.
        if (failed_) {
            return false;
        }
        if (count > kFormatLimit) {
            return fail(OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008",
                        "%s count exceeds the bytecode format limit", word);
        }
        if (count > limit) {
            // The word selects the message as well as filling it in, so these two texts must stay
            // equal to the ones string() and blob() pass. The casts to unsigned lose nothing,
            // because larger counts were refused above.
            if (strcmp(word, "string byte") == 0) {
                return fail(OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_STRING_LIMIT,
                            static_cast<unsigned>(count), limit);
            }
            if (strcmp(word, "binary blob byte") == 0) {
                return fail(OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_BLOB_LIMIT,
                            static_cast<unsigned>(count), limit);
            }
            return fail(OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_COUNT_LIMIT, word,
                        static_cast<unsigned>(count), limit);
        }
        return true;
    }

    // A table count: held like fits(), then added to the record total.
    bool table(uint64_t count, uint32_t limit, const char *word) {
        if (!fits(count, limit, word)) {
            return false;
        }
        // The total runs over the whole image, not per table: a function with 3 slots and 2 blocks
        // adds 5, and its instructions and operands add more. The count is written after both
        // limits hold.
        records_ += count;
        if (records_ > limits_.max_total_records) {
            return fail(OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_RECORD_LIMIT,
                        static_cast<unsigned long long>(limits_.max_total_records));
        }
        u32(static_cast<uint32_t>(count));
        return true;
    }

    void span(const ov_ir_span &span, bool keep) {
        // Stripped spans keep the same fields in the same order, with offset 0 and line, column
        // and length 1, so a record has one layout whether or not spans are kept.
        if (!keep) {
            string(kOvbStrippedSource);
            u64(0);
            u32(1);
            u32(1);
            u32(1);
            return;
        }
        string(span.source != nullptr ? span.source : kOvbStrippedSource);
        u64(span.offset);
        u32(static_cast<uint32_t>(span.line));
        u32(static_cast<uint32_t>(span.column));
        u32(span.length);
    }

private:
    uint8_t *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
    ov_bytecode_error *error_;
    ov_bytecode_limits limits_;
    uint64_t records_ = 0;
};

// Common form of explicit and default exports. The strings are borrowed from the options or the IR
// module, so both must outlive the rows. The id is OV_IR_NONE for an explicit export until
// check_exports resolves it, while a default export starts with the id it is expected to resolve
// to.
struct export_row {
    const char *symbol;
    const char *target;
    uint32_t kind;
    uint32_t id;
};

// The effective local name of an import: its local name, else its symbol.
const char *local_name_of(const ov_bytecode_import_spec &spec) {
    return spec.local_name != nullptr && spec.local_name[0] != '\0' ? spec.local_name : spec.symbol;
}

bool check_imports(image_writer &w, const ov_bytecode_write_options &options) {
    ov_bytecode_name_index locals;
    for (size_t i = 0; i < options.import_count; ++i) {
        const ov_bytecode_import_spec &spec = options.imports[i];
        // The names of a spec whose size field is too small are not read. It still adds an entry,
        // so duplicated[i] stays in step with the specs, and the loop below refuses it.
        locals.add(spec.size >= sizeof spec ? local_name_of(spec) : nullptr, 0);
    }
    locals.build();
    std::vector<bool> duplicated = locals.later_duplicates();
    for (size_t i = 0; i < options.import_count; ++i) {
        const ov_bytecode_import_spec &spec = options.imports[i];
        // The size test comes first, so the remaining fields are read only from a spec that is
        // large enough to have them. Later steps, encoding and required_minor among them, read the
        // specs without testing them again.
        if (spec.size < sizeof spec || !ov_bytecode_printable(spec.module) ||
            !ov_bytecode_printable(spec.symbol) || !valid_kind(spec.kind) || spec.optional > 1) {
            return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                          "invalid import specification at index %zu", i);
        }
        // The symbol has passed the same test above, so a failure here means that a nonempty local
        // name was given and is not printable.
        if (!ov_bytecode_printable(local_name_of(spec))) {
            return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                          "import %zu has an invalid local name", i);
        }
        if (duplicated[i]) {
            return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                          "duplicate import local name '%s'", local_name_of(spec));
        }
    }
    return true;
}

// The export rows: the specifications, or with none the default exports.
std::vector<export_row> export_rows(const ov_ir_module *module,
                                    const ov_bytecode_write_options &options) {
    std::vector<export_row> rows;
    if (options.export_count > 0) {
        rows.reserve(options.export_count);
        for (size_t i = 0; i < options.export_count; ++i) {
            const ov_bytecode_export_spec &spec = options.exports[i];
            if (spec.size < sizeof spec) {
                // The placeholder keeps row numbers equal to spec numbers, so that check_exports
                // names the right index when it refuses the row for its null names.
                rows.push_back({nullptr, nullptr, OV_MODULE_SYMBOL_INVALID, OV_IR_NONE});
                continue;
            }
            // An export without a target exports the item that has the same name as the symbol.
            const char *target =
                spec.target != nullptr && spec.target[0] != '\0' ? spec.target : spec.symbol;
            rows.push_back({spec.symbol, target, spec.kind, OV_IR_NONE});
        }
        return rows;
    }
    if (options.no_default_exports != 0) {
        return rows;
    }
    for (size_t i = 0; i < module->function_count; ++i) {
        const ov_ir_function &function = module->functions[i];
        // Functions of other kinds are left out of the default exports.
        if (function.kind == OV_IR_FUNCTION || function.kind == OV_IR_PROCEDURE) {
            uint32_t kind = function.kind == OV_IR_FUNCTION ? OV_MODULE_SYMBOL_FUNCTION
                                                            : OV_MODULE_SYMBOL_PROCEDURE;
            rows.push_back({function.name, function.name, kind, function.id});
        }
    }
    for (size_t i = 0; i < module->class_count; ++i) {
        const ov_ir_class &klass = module->classes[i];
        rows.push_back({klass.name, klass.name, OV_MODULE_SYMBOL_CLASS, klass.id});
    }
    return rows;
}

// Resolves every row. A default export must resolve to its own routine or
// class: one that resolves to an earlier one of the same name would be
// refused by the loader.
bool check_exports(image_writer &w, const ov_ir_module *module, std::vector<export_row> &rows,
                   bool defaults) {
    ov_bytecode_export_resolver resolver(module);
    ov_bytecode_name_index symbols;
    for (const export_row &row : rows) {
        symbols.add(row.symbol, 0);
    }
    symbols.build();
    std::vector<bool> duplicated = symbols.later_duplicates();
    for (size_t i = 0; i < rows.size(); ++i) {
        export_row &row = rows[i];
        uint32_t id = OV_IR_NONE;
        if (!ov_bytecode_printable(row.symbol) || !ov_bytecode_printable(row.target) ||
            !valid_kind(row.kind) || !resolver.resolve(row.kind, row.target, &id) ||
            (defaults && id != row.id)) {
            // Separates two causes for a default export. If the lookup found something, the name
            // is taken by another item: with routines of ids 2 and 5 sharing one name, the row for
            // 5 resolves to 2 and is reported as a duplicate. If id is still OV_IR_NONE, the
            // general message below applies. The printable test is repeated because the message
            // quotes the symbol.
            if (defaults && ov_bytecode_printable(row.symbol) && id != OV_IR_NONE) {
                return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                              "duplicate export symbol '%s'", row.symbol);
            }
            return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                          "invalid or unresolved export specification at index %zu", i);
        }
        // This id goes into the image beside the target name. For an explicit export this is where
        // it is first known.
        row.id = id;
        if (duplicated[i]) {
            return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                          "duplicate export symbol '%s'", row.symbol);
        }
    }
    return true;
}

// Works in two halves: all checks of the metadata come first, and the appends follow once they
// have passed. A default name is allocated here, so each return before its free further down must
// release it.
bool encode_module_metadata(image_writer &w, const ov_ir_module *module,
                            const ov_bytecode_write_options &options) {
    char *default_name = nullptr;
    const char *name = options.module_name;
    if (name == nullptr || name[0] == '\0') {
        default_name = default_module_name(module->source_name);
        name = default_name;
    }
    const char *version = options.module_version != nullptr && options.module_version[0] != '\0'
                              ? options.module_version
                              : "0.0.0";
    bool named = ov_bytecode_printable(name) && ov_bytecode_printable(version);
    if (!named) {
        free(default_name);
        return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                      "module name and version must be nonempty printable text");
    }
    // Must precede export_rows and check_imports, which index these arrays by their counts without
    // testing the pointers.
    if ((options.import_count > 0 && options.imports == nullptr) ||
        (options.export_count > 0 && options.exports == nullptr) ||
        (options.signature_length > 0 && options.signature == nullptr)) {
        free(default_name);
        return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                      "module metadata count or size has no corresponding data");
    }
    if (module->import_count != options.import_count) {
        free(default_name);
        return w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                      "IR import count %llu does not match %zu import specifications",
                      static_cast<unsigned long long>(module->import_count), options.import_count);
    }
    std::vector<export_row> rows = export_rows(module, options);
    // Imports are checked first, so when both tables are bad the error is about an import. With no
    // export specs the rows are the defaults, which check_exports holds to their own ids.
    bool valid =
        check_imports(w, options) && check_exports(w, module, rows, options.export_count == 0);
    if (valid && options.signature_length > 0 &&
        (!ov_bytecode_printable(options.signature_algorithm) ||
         !ov_bytecode_printable(options.signer_name))) {
        valid = w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                       "signed module metadata requires algorithm and signer names");
    }
    if (!valid) {
        free(default_name);
        return false;
    }

    w.string(name);
    w.string(version);
    // The appends have copied the name into the image, so it can go now, ahead of the returns
    // below.
    free(default_name);
    w.u64(options.required_capabilities);
    // Also returns false if one of the strings above was too long, because table() reports an
    // earlier failure.
    if (!w.table(options.import_count, w.limits().max_imports, "import")) {
        return false;
    }
    for (size_t i = 0; i < options.import_count; ++i) {
        const ov_bytecode_import_spec &spec = options.imports[i];
        w.string(spec.module);
        w.string(or_empty(spec.constraint));
        w.string(spec.symbol);
        w.string(local_name_of(spec));
        w.u32(spec.kind);
        w.u8(spec.optional);
        // Pads the flag byte: kind, optional and padding take 4 + 1 + 3 = 8 bytes.
        w.zeros(3);
    }
    if (!w.table(rows.size(), w.limits().max_exports, "export")) {
        return false;
    }
    for (const export_row &row : rows) {
        w.string(row.symbol);
        w.string(row.target);
        w.u32(row.kind);
        w.u32(row.id);
    }
    w.string(or_empty(options.signature_algorithm));
    w.string(or_empty(options.signer_name));
    // For an unsigned module this writes a length of 0 and no bytes, so the field is present
    // either way.
    w.blob(options.signature, options.signature_length);
    return w.ok();
}

// Returns nothing: the caller learns of a failure from ok(). Properties and methods are counted
// per class against the member limit, and each table also adds to the record total of the image.
void encode_classes(image_writer &w, const ov_ir_module *module, bool spans) {
    const uint32_t member_limit = ov_bytecode_member_limit(w.limits());
    if (!w.table(module->class_count, w.limits().max_classes, "class")) {
        return;
    }
    // Testing ok() here saves a walk through the remaining classes once an append has failed. The
    // inner loops leave it out, since their appends then do nothing.
    for (size_t c = 0; c < module->class_count && w.ok(); ++c) {
        const ov_ir_class &klass = module->classes[c];
        w.u32(klass.id);
        w.string(klass.name);
        w.string(klass.base_name);
        w.span(klass.span, spans);
        if (!w.table(klass.property_count, member_limit, "class property")) {
            return;
        }
        for (size_t p = 0; p < klass.property_count; ++p) {
            const ov_ir_property &property = klass.properties[p];
            w.string(property.name);
            w.string(or_any(property.type_name));
            w.u32(property.initializer);
            w.span(property.span, spans);
        }
        if (!w.table(klass.method_count, member_limit, "class method")) {
            return;
        }
        for (size_t m = 0; m < klass.method_count; ++m) {
            const ov_ir_method &method = klass.methods[m];
            w.string(method.name);
            w.u32(method.function_id);
            w.span(method.span, spans);
        }
    }
}

void encode_instruction(image_writer &w, const ov_ir_instruction &instruction, bool spans) {
    // The field is stored as a byte and stands for a truth value, so anything but 0 or 1 is
    // refused here.
    if (instruction.logical > 1) {
        w.fail(OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
               "logical instruction field must be zero or one");
        return;
    }
    w.u16(static_cast<uint16_t>(instruction.opcode));
    // Fills the opcode up to 4 bytes. With the padding after the logical byte, the fixed part of
    // an instruction takes 44 bytes: 4 for the opcode, 16 for result, a, b and c, 8 for the
    // integer, 8 for the number and 8 for the logical value.
    w.u16(0);
    w.u32(instruction.result);
    w.u32(instruction.a);
    w.u32(instruction.b);
    w.u32(instruction.c);
    w.u64(static_cast<uint64_t>(instruction.integer));
    w.f64(instruction.number);
    w.u8(instruction.logical);
    w.zeros(7);
    w.string(instruction.text);
    w.string(instruction.text2);
    if (!w.table(instruction.operand_count, w.limits().max_operands_per_instruction,
                 "instruction operand")) {
        return;
    }
    for (size_t i = 0; i < instruction.operand_count; ++i) {
        w.u32(instruction.operands[i]);
    }
    w.span(instruction.span, spans);
}

// Writes the fixed fields first, then the slots, then the blocks with their instructions. The slot
// count is written well ahead of the slots themselves, with the parameter, capture, block,
// register and iterator fields in between, so moving a count next to its loop would change the
// format.
void encode_function(image_writer &w, const ov_ir_function &function, bool spans) {
    const ov_bytecode_limits &limits = w.limits();
    w.u32(function.id);
    w.u16(static_cast<uint16_t>(function.kind));
    w.u16(static_cast<uint16_t>(function.flags));
    w.string(function.name);
    w.string(function.display_name);
    w.string(function.owner_class);
    w.string(or_any(function.return_type));
    w.span(function.span, spans);
    if (!w.table(function.slot_count, limits.max_slots_per_function, "function slot")) {
        return;
    }
    w.u32(static_cast<uint32_t>(function.parameter_count));
    w.u32(static_cast<uint32_t>(function.capture_count));
    w.u32(function.receiver_slot);
    // The first call writes the block count, while the two fits() calls only check. Registers and
    // iterators have no rows in the image, so their counts are written by hand below and stay out
    // of the record total.
    if (!w.table(function.block_count, limits.max_blocks_per_function, "function block") ||
        !w.fits(function.register_count, limits.max_slots_per_function, "function register") ||
        !w.fits(function.iterator_count, limits.max_slots_per_function, "function iterator")) {
        return;
    }
    w.u32(function.entry_block);
    w.u32(function.register_count);
    w.u32(function.iterator_count);
    for (size_t s = 0; s < function.slot_count; ++s) {
        const ov_ir_slot &slot = function.slots[s];
        w.u32(slot.id);
        w.u16(static_cast<uint16_t>(slot.storage));
        w.u16(0);
        w.string(slot.name);
        w.string(or_any(slot.type_name));
        w.span(slot.span, spans);
    }
    for (size_t b = 0; b < function.block_count && w.ok(); ++b) {
        const ov_ir_block &block = function.blocks[b];
        w.u32(block.id);
        w.string(block.name);
        if (!w.table(block.instruction_count, limits.max_instructions_per_block,
                     "block instruction")) {
            return;
        }
        for (size_t i = 0; i < block.instruction_count && w.ok(); ++i) {
            encode_instruction(w, block.instructions[i], spans);
        }
    }
}

// The ABI minor the module needs: its call.builtin instructions and its
// imports of kind BUILTIN.
uint32_t required_minor(const ov_ir_module *module, const ov_bytecode_write_options &options) {
    // Takes the highest need: if the instructions require minor 2 and one builtin import requires
    // 4, the result is 4. Imports of other kinds do not count.
    uint32_t minor = rest_required_vm_minor(module);
    for (size_t i = 0; i < options.import_count; ++i) {
        if (options.imports[i].kind == OV_MODULE_SYMBOL_BUILTIN) {
            uint32_t need = ov_bytecode_builtin_required_minor(options.imports[i].symbol);
            minor = need > minor ? need : minor;
        }
    }
    return minor;
}

// Overwrites the zeroed space at the front of a finished image. The size must be at least
// kOvbHeaderSize, or the subtractions wrap. The checksum covers the payload alone, so the payload
// must be final by now, while the order of the header fields does not matter.
void fill_header(uint8_t *image, size_t size, uint32_t flags, uint32_t abi_minor) {
    memcpy(image + kOvbAtMagic, kOvbMagic, sizeof kOvbMagic);
    ov_bytecode_put_u16(image + kOvbAtFormatMajor, kOvbFormatMajor);
    ov_bytecode_put_u16(image + kOvbAtFormatMinor, kOvbFormatMinor);
    ov_bytecode_put_u32(image + kOvbAtHeaderSize, kOvbHeaderSize);
    ov_bytecode_put_u32(image + kOvbAtFlags, flags);
    ov_bytecode_put_u32(image + kOvbAtByteOrder, kOvbByteOrderMark);
    ov_bytecode_put_u64(image + kOvbAtImageSize, size);
    ov_bytecode_put_u64(image + kOvbAtPayloadOffset, kOvbHeaderSize);
    ov_bytecode_put_u64(image + kOvbAtPayloadSize, size - kOvbHeaderSize);
    ov_bytecode_put_u32(image + kOvbAtCrc, ov_crc32(image + kOvbHeaderSize, size - kOvbHeaderSize));
    ov_bytecode_put_u32(image + kOvbAtFixedWord, kOvbFixedWord);
    ov_bytecode_put_u16(image + kOvbAtAbiMajor, kOvbAbiMajor);
    ov_bytecode_put_u16(image + kOvbAtAbiMinor, static_cast<uint16_t>(abi_minor));
    ov_bytecode_put_u32(image + kOvbAtReserved, 0);
}

}  // namespace

ov_bytecode_write_options *ov_bytecode_write_options_init(ov_bytecode_write_options *options) {
    if (options == nullptr) {
        return nullptr;
    }
    // The zeroed fields mean no imports, no signature and default exports left on, since
    // no_default_exports is 0. Spans and a version are then switched on explicitly.
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->flags = OV_BYTECODE_WRITE_SPANS;
    options->module_version = "0.0.0";
    return options;
}

ov_bytecode_import_spec *ov_bytecode_import_spec_init(ov_bytecode_import_spec *spec) {
    if (spec != nullptr) {
        memset(spec, 0, sizeof *spec);
        // check_imports refuses a spec with a smaller size, so one that was merely zeroed does not
        // pass.
        spec->size = sizeof *spec;
    }
    return spec;
}

ov_bytecode_export_spec *ov_bytecode_export_spec_init(ov_bytecode_export_spec *spec) {
    if (spec != nullptr) {
        memset(spec, 0, sizeof *spec);
        // export_rows compares this size before it reads the other fields and turns a smaller one
        // into a row that gets refused.
        spec->size = sizeof *spec;
    }
    return spec;
}

// On success the caller owns the image and releases it with free(). On failure both outputs that
// were given hold null and 0, because they are cleared before the first check and set again at the
// very end.
bool encode_ir_image(const ov_ir_module *module, const ov_bytecode_write_options *options,
                     uint8_t **image_out, uint64_t *size_out, ov_bytecode_error *error) {
    if (image_out != nullptr) {
        *image_out = nullptr;
    }
    if (size_out != nullptr) {
        *size_out = 0;
    }
    if (module == nullptr || image_out == nullptr || size_out == nullptr) {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode encoding requires an IR module and output pointers");
        return false;
    }
    if (!ov_bytecode_verify_ir(module, error, "OVB5101", "cannot encode invalid canonical IR")) {
        return false;
    }
    ov_bytecode_write_options effective;
    ov_bytecode_write_options_init(&effective);
    // Null options, or options whose size field is too small, are ignored as a whole and the
    // defaults apply. No single field is taken over from them.
    if (options != nullptr && options->size >= sizeof effective) {
        effective = *options;
    }
    // The flags word goes into the header as it is, so bits without a meaning to the writer must
    // stop here.
    if ((effective.flags & ~OV_BYTECODE_WRITE_SPANS) != 0) {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "unsupported bytecode writer flags 0x%08x",
                           effective.flags & ~OV_BYTECODE_WRITE_SPANS);
        return false;
    }
    const bool spans = (effective.flags & OV_BYTECODE_WRITE_SPANS) != 0;

    image_writer w(error);
    const ov_bytecode_limits &limits = w.limits();
    // An early check of the three large tables before anything is written. It leaves the record
    // total alone; table() adds the counts when it writes them.
    if (!w.fits(module->global_count, limits.max_globals, "global") ||
        !w.fits(module->class_count, limits.max_classes, "class") ||
        !w.fits(module->function_count, limits.max_functions, "function")) {
        return false;
    }
    // Reserves the header so that the payload starts at its final offset. Size and checksum are
    // not known yet.
    w.zeros(kOvbHeaderSize);
    w.u32(OV_IR_FORMAT_VERSION);
    w.string(module->source_name != nullptr ? module->source_name : "<source>");
    if (!encode_module_metadata(w, module, effective)) {
        return false;
    }
    if (w.table(module->global_count, limits.max_globals, "global")) {
        for (size_t i = 0; i < module->global_count; ++i) {
            w.string(module->global_names[i]);
            w.string(module->global_types[i]);
        }
    }
    encode_classes(w, module, spans);
    if (w.ok() && w.table(module->function_count, limits.max_functions, "function")) {
        for (size_t f = 0; f < module->function_count && w.ok(); ++f) {
            encode_function(w, module->functions[f], spans);
        }
    }
    // Collects a failure from any of the appends above, including those in the encode functions
    // that return nothing.
    if (!w.ok()) {
        return false;
    }
    if (w.length() < kOvbHeaderSize) {
        bytecode_error_set(error, OV_BYTECODE_CORRUPT, 0, "OVB5007",
                           "internal bytecode encoder produced an invalid image");
        return false;
    }
    // Appending does not test the image limit, so the finished length is held to it here.
    if (w.length() > limits.max_image_bytes) {
        bytecode_error_set(error, OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_IMAGE_LIMIT,
                           w.length(), static_cast<unsigned long long>(limits.max_image_bytes));
        return false;
    }
    // Has to follow the last append, as it stores the final length and a checksum over the
    // payload.
    fill_header(w.data(), w.length(), effective.flags, required_minor(module, effective));
    *size_out = w.length();
    *image_out = w.release();
    return true;
}

// Gives the module the same path as one read from storage: it is encoded, then loaded with the
// caller's load options. A null result means that one of the two steps failed, and that step
// filled in the error.
ov_bytecode_module *ov_bytecode_from_ir(const ov_ir_module *module,
                                        const ov_bytecode_write_options *write_options,
                                        const ov_bytecode_load_options *load_options,
                                        ov_bytecode_error *error) {
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!encode_ir_image(module, write_options, &image, &size, error)) {
        return nullptr;
    }
    ov_bytecode_module *loaded =
        ov_bytecode_load_memory(image, size, ov_ir_module_source_name(module), load_options, error);
    // The image belongs to this function and is freed whether or not loading succeeded.
    free(image);
    return loaded;
}

// Encoding is complete before the path is touched, so a module that cannot be encoded leaves an
// existing file alone.
bool ov_bytecode_write_ir_file(const ov_ir_module *module, const char *path,
                               const ov_bytecode_write_options *write_options,
                               ov_bytecode_error *error) {
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!encode_ir_image(module, write_options, &image, &size, error)) {
        return false;
    }
    bool written = write_image_atomic(image, size, path, error);
    free(image);
    return written;
}

// Writes the image the module already holds, without encoding again, so no write options apply.
// The module keeps ownership of those bytes, hence no free here.
bool ov_bytecode_write_file(const ov_bytecode_module *module, const char *path,
                            ov_bytecode_error *error) {
    if (module == nullptr || module->image == nullptr) {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode writer requires a loaded module");
        return false;
    }
    return write_image_atomic(module->image, module->image_size, path, error);
}
