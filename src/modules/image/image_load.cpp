// Loading a picture into an IMAGE value: the path's checks, the file read whole, and the
// signature that must agree with the extension.
//
// Signatures checked (the file is kept whole and never decoded):
//
//   format  offset  bytes
//   PNG     0       89 50 4E 47 0D 0A 1A 0A
//   JPEG    0       FF D8 FF
//
// The size limit is checked before the buffer is allocated, and the path's length and UTF-8
// before the file is opened: a script chooses both.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/image/image_internal.h"
#include "vm/module_text.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/regular_file.h"
#include "runtime/platform/text_copy.h"
#include "runtime/utf8.h"

namespace {

// Turns a path into the picture held by an IMAGE state. zi_set_image checks the path, reads the
// whole file into a new buffer, compares its first bytes with the extension and only then replaces
// the old picture. Until that replacement its results live in local variables, which is what
// leaves the state unchanged on failure. zi_static_source_is_local_file decides beforehand whether
// a control's static source should take this route, using the same extension check.
constexpr unsigned char kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};

// The extension is already reduced to "png" or "jpg", so anything but "png" means JPEG. The size
// is tested first, so a short file is never read past its end and an empty one, whose buffer is
// null, is refused.
bool signature_matches(const char *extension, const unsigned char *bytes, uint64_t size) {
    if (std::strcmp(extension, "png") == 0) {
        return size >= 8 && std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) == 0;
    }
    return size >= 4 && std::memcmp(bytes, kJpegSignature, sizeof(kJpegSignature)) == 0;
}

bool has_url_scheme(const char *source) {
    if (!ov_ascii_is_alpha(static_cast<unsigned char>(source[0]))) {
        return false;
    }
    size_t i = 1;
    while (ov_ascii_is_alnum(static_cast<unsigned char>(source[i])) || source[i] == '+' ||
           source[i] == '-' || source[i] == '.') {
        ++i;
    }
    // A single letter and a colon is a drive letter, not a scheme.
    return source[i] == ':' && i >= 2;
}

// A short read at end of file, as when the file shrinks after being measured, sets no errno. EIO
// then stands in so that the error never carries 0.
int read_error(int system_error) {
    return system_error != 0 ? system_error : EIO;
}

}  // namespace

// Only the text after the last dot counts: "shots.v2/cat.JPEG" gives "jpg" and "image/jpeg", while
// "dir.png/cat" gives nothing. The suffix is compared up to its NUL, so the path must be
// terminated at `length`. The outputs are static literals and stay untouched on false.
bool zi_supported_extension(const char *path, uint64_t length, const char **extension,
                            const char **mime_type) {
    const char *dot = nullptr;
    // Counting from `length` down to 1 and reading at i - 1 keeps the unsigned index from
    // wrapping, and a zero length skips the loop.
    for (uint64_t i = length; i > 0; --i) {
        if (path[i - 1] == '.') {
            dot = &path[i - 1];
            break;
        }
    }
    if (dot == nullptr) {
        return false;
    }
    const char *suffix = dot + 1;
    if (ov_ascii_iequal(suffix, "png")) {
        *extension = "png";
        *mime_type = "image/png";
        return true;
    }
    if (ov_ascii_iequal(suffix, "jpg") || ov_ascii_iequal(suffix, "jpeg")) {
        *extension = "jpg";
        *mime_type = "image/jpeg";
        return true;
    }
    return false;
}

bool zi_static_source_is_local_file(const char *source) {
    // Fragments, "//host/..." references and URLs belong to the browser. A single leading slash
    // passes on and is looked up as an absolute file path.
    if (source == nullptr || source[0] == '\0' || source[0] == '#' ||
        (source[0] == '/' && source[1] == '/') || has_url_scheme(source)) {
        return false;
    }
    const char *extension = nullptr;
    const char *mime_type = nullptr;
    if (!zi_supported_extension(source, std::strlen(source), &extension, &mime_type)) {
        return false;
    }
    struct stat info {};
    // A missing file gives false rather than an error, so creation keeps the source as plain text.
    return ::stat(source, &info) == 0 && S_ISREG(info.st_mode);
}

bool zi_set_image(zarno_image_state *state, const char *path, uint64_t length,
                  bool keep_aspect_ratio, zarno_image_error *error) {
    // The length is tested first, so the UTF-8 scan never runs over more than the limit.
    if (length == 0 || length > ZARNO_IMAGE_MAX_PATH_BYTES ||
        !ov_utf8_valid(path, static_cast<size_t>(length))) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "SetImage path must be valid UTF-8 and no more than %u bytes",
                     ZARNO_IMAGE_MAX_PATH_BYTES);
        return false;
    }
    const char *extension = nullptr;
    const char *mime_type = nullptr;
    if (!zi_supported_extension(path, length, &extension, &mime_type)) {
        zi_error_set(error, ZARNO_IMAGE_FORMAT_ERROR, EINVAL, "ZIM6104",
                     "SetImage supports only JPG, JPEG and PNG files");
        return false;
    }
    // A picture is a regular file: a FIFO would hold the session's thread (and the web host's
    // loop with it) until a writer came, and a directory's size is no picture's.
    const char *refusal = nullptr;
    FILE *file = ov_platform_fopen_regular(path, &refusal);
    if (file == nullptr) {
        // Saved at once because later library calls may change errno.
        const int system_error = errno;
        zi_error_set(error, ZARNO_IMAGE_IO_ERROR, system_error, "ZIM6103",
                     "cannot open image '%s': %s", path,
                     refusal != nullptr ? refusal : std::strerror(system_error));
        return false;
    }
    unsigned char *bytes = nullptr;
    uint64_t size = 0;
    bool ok = false;
    // Cleared so that read_error cannot pick up a value left by an earlier call.
    errno = 0;
    const off_t end = ::fseeko(file, 0, SEEK_END) == 0 ? ::ftello(file) : -1;
    if (end < 0) {
        const int system_error = read_error(errno);
        zi_error_set(error, ZARNO_IMAGE_IO_ERROR, system_error, "ZIM6103",
                     "cannot read image '%s': %s", path, std::strerror(system_error));
    } else if (static_cast<uint64_t>(end) > ZARNO_IMAGE_MAX_FILE_BYTES) {
        // The limit itself is allowed: 33554432 bytes load, 33554433 do not.
        zi_error_set(error, ZARNO_IMAGE_LIMIT_EXCEEDED, EFBIG, "ZIM6105",
                     "image '%s' exceeds the %u-byte limit", path, ZARNO_IMAGE_MAX_FILE_BYTES);
    } else {
        size = static_cast<uint64_t>(end);
        // malloc(0) may return null, which would look like a lack of memory. An empty file
        // therefore gets no buffer and ends as a format error at the signature check.
        if (size > 0) {
            bytes = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size)));
        }
        if (size > 0 && bytes == nullptr) {
            zi_error_set(error, ZARNO_IMAGE_OUT_OF_MEMORY, ENOMEM, "ZIM6107",
                         "cannot allocate %zu bytes for image '%s'", static_cast<size_t>(size),
                         path);
        } else {
            errno = 0;
            // Measuring left the position at the end, so the file must be rewound before reading.
            // Fewer bytes than measured count as a failure.
            if (::fseeko(file, 0, SEEK_SET) != 0 ||
                std::fread(bytes, 1, static_cast<size_t>(size), file) != size) {
                const int system_error = read_error(errno);
                zi_error_set(error, ZARNO_IMAGE_IO_ERROR, system_error, "ZIM6103",
                             "cannot read image '%s': %s", path, std::strerror(system_error));
            } else if (!signature_matches(extension, bytes, size)) {
                zi_error_set(error, ZARNO_IMAGE_FORMAT_ERROR, EINVAL, "ZIM6104",
                             "image '%s' does not match its JPG/PNG extension", path);
            } else {
                ok = true;
            }
        }
    }
    // Reached on success and failure alike once the file is open, so no branch above may return
    // early.
    std::fclose(file);
    if (!ok) {
        std::free(bytes);
        return false;
    }

    // Kept local because the allocations below can still fail. Wrapping to 1 keeps 0 for a state
    // that has never changed.
    const uint64_t revision = state->revision == UINT64_MAX ? 1 : state->revision + 1;
    char *loaded_path = ov_try_strndup(path, static_cast<size_t>(length));
    // The ids are ASCII identifiers and the web host compares the whole name: no escaping.
    char *asset_name = nullptr;
    if (loaded_path != nullptr) {
        char *formatted = nullptr;
        // On failure asprintf leaves its pointer undefined, so the result is copied to asset_name
        // only on success and the later free stays valid. Form "main", control "logo" and a first
        // PNG load give "__zarno/image/main/logo/1.png".
        if (::asprintf(&formatted, "__zarno/image/%s/%s/%llu.%s", state->form_id,
                       state->control_id, static_cast<unsigned long long>(revision),
                       extension) >= 0) {
            asset_name = formatted;
        }
    }
    if (loaded_path == nullptr || asset_name == nullptr) {
        std::free(bytes);
        std::free(loaded_path);
        std::free(asset_name);
        zi_error_set(error, ZARNO_IMAGE_OUT_OF_MEMORY, ENOMEM, "ZIM6107",
                     "cannot retain loaded image metadata");
        return false;
    }
    // Nothing below can fail, so the old picture may go now and the fields change together.
    std::free(state->bytes);
    std::free(state->loaded_path);
    std::free(state->asset_name);
    state->bytes = bytes;
    state->byte_count = size;
    state->loaded_path = loaded_path;
    state->asset_name = asset_name;
    state->loaded = 1;
    state->keep_aspect_ratio = keep_aspect_ratio ? 1 : 0;
    state->revision = revision;
    std::snprintf(state->extension, sizeof(state->extension), "%s", extension);
    std::snprintf(state->mime_type, sizeof(state->mime_type), "%s", mime_type);
    // A load replaces any earlier mode, "center" or "fill" included; load_static_source puts the
    // initial one back afterwards.
    std::snprintf(state->scale_mode, sizeof(state->scale_mode), "%s",
                  keep_aspect_ratio ? "fit" : "stretch");
    return true;
}
