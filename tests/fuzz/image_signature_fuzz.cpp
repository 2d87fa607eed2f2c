// A picture file as IMAGE.SetImage and an Image control's static source read it. The first byte
// picks the file name's extension (bits 0-2), the keep-aspect-ratio flag (bit 3) and whether the
// file is also the control's static source (bit 4); the rest is the file. The picture is taken
// exactly when the extension is a supported one and the bytes begin with its signature (PNG: the
// eight bytes of the PNG signature; JPG and JPEG: at least four bytes beginning FF D8 FF). A
// taken picture is served under its asset name as the file's own bytes; a refused one leaves
// the control as it was.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_context.h"
#include "modules/image/image.h"
#include "runtime/value.h"

namespace {

constexpr const char *kExtensions[] = {".png", ".jpg", ".jpeg", ".PNG", ".JpEg", ".gif", "", ".png."};

int64_t integer_member(const ov_value &image, const char *name) {
    ov_value out = ov_value_null();
    zarno_image_error error;
    zarno_image_error_init(&error);
    if (!zarno_image_get_member(&image, name, &out, &error) || out.kind != OV_VALUE_INTEGER) abort();
    zarno_image_error_free(&error);
    return out.as.integer;
}

std::string text_member(const ov_value &image, const char *name) {
    ov_value out = ov_value_null();
    zarno_image_error error;
    zarno_image_error_init(&error);
    if (!zarno_image_get_member(&image, name, &out, &error) || out.kind != OV_VALUE_STRING) abort();
    zarno_image_error_free(&error);
    std::string text(ov_value_string_data(&out), ov_value_string_length(&out));
    ov_value_release(&out);
    return text;
}

// The asset currently served, as bytes (empty when nothing is).
std::string served(const ov_value &image) {
    zarno_image_asset asset;
    if (!zarno_image_asset_for_path(&image, text_member(image, "Source").c_str(), &asset)) return std::string();
    return std::string(reinterpret_cast<const char *>(asset.bytes), asset.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const std::string extension = kExtensions[data[0] % 8];
    const bool keep = (data[0] >> 3) & 1;
    const bool static_source = (data[0] >> 4) & 1;
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string path = "/tmp/zarno-image-fuzz-XXXXXX" + extension;
    const int fd = mkstemps(path.data(), static_cast<int>(extension.size()));
    if (fd < 0) return 0;
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        return 0;
    }
    const std::string lower = [&] {
        std::string text = extension;
        for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return text;
    }();
    const bool png = lower == ".png";
    const bool jpg = lower == ".jpg" || lower == ".jpeg";
    const bool fits = (png && bytes.size() >= 8 && memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) ||
                      (jpg && bytes.size() >= 4 && memcmp(bytes.data(), "\xff\xd8\xff", 3) == 0);

    zarno_image_spec spec;
    zarno_image_spec_init(&spec);
    spec.form_id = "form";
    spec.control_id = "picture";
    spec.static_source = static_source ? path.c_str() : "";
    zarno_image_error error;
    zarno_image_error_init(&error);
    ov_value image = zarno_image_create(fuzz_entered_context(), &spec, &error);
    zarno_image_error_free(&error);
    if (image.kind == OV_VALUE_NULL) {
        // Only a static source that names a local picture file of the wrong content may refuse.
        if (!static_source || !(png || jpg) || fits) abort();
        unlink(path.c_str());
        return 0;
    }
    if (static_source && (png || jpg) && (integer_member(image, "Revision") == 1) != fits) abort();
    if (integer_member(image, "Revision") == 1 && served(image) != bytes) abort();

    const int64_t revision = integer_member(image, "Revision");
    const std::string before = served(image);
    ov_value arguments[2] = {ov_value_string_n(path.data(), path.size()), ov_value_logical(keep)};
    ov_value out = ov_value_null();
    zarno_image_error_init(&error);
    const bool ok = zarno_image_invoke(fuzz_entered_context(), &image, "SetImage", arguments, 2, &out, &error);
    if (ok != fits || (!ok && (error.message == nullptr || strncmp(error.code, "ZIM", 3) != 0))) abort();
    zarno_image_error_free(&error);
    if (ok) {
        if (integer_member(image, "Revision") != revision + 1 || served(image) != bytes ||
            text_member(image, "MimeType") != (png ? "image/png" : "image/jpeg"))
            abort();
    } else if (integer_member(image, "Revision") != revision || served(image) != before) {
        abort();
    }
    ov_value_release(&out);
    ov_value_release(&arguments[0]);
    ov_value_release(&image);
    unlink(path.c_str());
    return 0;
}
