// IMAGE values: static sources at creation, SetImage's checks of path, extension, size and
// signature (with the picture before a refused load kept), paths that are no regular file, Clear
// with and without a static picture, the web host's asset lookup, and a script loading a published
// image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/image/image.h"
#include "modules/support/script_session.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/entered_runtime.h"
#include "vm/support/script_run.h"

namespace {

// The length is given because the bytes contain zeros: built from the literal alone, the string
// would end after the first 8 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\0", 12);
// Four bytes, of which the "three jpeg bytes" case keeps all but the last to get a file too short
// to be accepted.
const std::string kJpeg("\xFF\xD8\xFF\xE0", 4);

// A directory of its own for each test, removed afterwards.
class scratch {
public:
    scratch() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zarno-image-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made != nullptr ? made : "/tmp";
    }
    ~scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // used it.
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    const std::string &dir() const { return dir_; }
    std::string file(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A sparse file of `size` bytes that begins with `head`.
    std::string sparse(const std::string &name, const std::string &head, uint64_t size) const {
        const std::string path = file(name, head);
        // Growing the file keeps the head and reads as zeros after it, so the signature stays
        // right and the size is the only thing such a case varies.
        std::filesystem::resize_file(path, size);
        return path;
    }

private:
    std::string dir_;
};

// The value is only read; the text made from it is copied and then freed by its own function.
std::string text_of(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string result = text;
    ov_value_string_free(text);
    return result;
}

class ImageTest : public EnteredRuntime {
protected:
    // Expects creation to succeed, which it does even when the source cannot be loaded. Tests of
    // refused creations fill in a specification themselves.
    ov_value create(const char *source, const char *scale_mode = "fit") {
        zarno_image_spec spec;
        zarno_image_spec_init(&spec);
        spec.form_id = "main";
        spec.control_id = "logo";
        spec.static_source = source;
        spec.scale_mode = scale_mode;
        // Initialised for each creation, because a record freed by the one before would not be
        // written again.
        zarno_image_error_init(&error_);
        ov_value image = zarno_image_create(context_, &spec, &error_);
        // The message may be null, and a null character pointer must not be streamed.
        EXPECT_TRUE(zarno_image_value_is(&image)) << (error_.message ? error_.message : "");
        zarno_image_error_free(&error_);
        return image;
    }

    std::string member(ov_value &image, const char *name) {
        ov_value out;
        zarno_image_error error;
        zarno_image_error_init(&error);
        const bool ok = zarno_image_get_member(&image, name, &out, &error);
        // Copied into a string before the record that holds the code and message is freed.
        std::string result = ok ? text_of(out) : std::string(error.code) + ": " + error.message;
        ov_value_release(&out);
        zarno_image_error_free(&error);
        return result;
    }

    // Calls a method; its result's text, or "CODE: message" on failure.
    std::string call(ov_value &image, const char *name, std::vector<ov_value> arguments) {
        ov_value out;
        zarno_image_error error;
        zarno_image_error_init(&error);
        const bool ok = zarno_image_invoke(context_, &image, name, arguments.data(),
                                           arguments.size(), &out, &error);
        std::string result = ok ? text_of(out) : std::string(error.code) + ": " + error.message;
        // Kept past the free below, so that a test can check the system error next to the message.
        // It describes the latest call() only; member() leaves it alone.
        last_errno_ = error.system_error;
        ov_value_release(&out);
        // The arguments are used up by the call, so callers pass fresh values and do not release
        // them.
        for (ov_value &argument : arguments) {
            ov_value_release(&argument);
        }
        zarno_image_error_free(&error);
        return result;
    }

    // The path goes in with its length, so that a NUL byte inside it reaches SetImage instead of
    // cutting the path short. A true keep sets the scale mode to "fit", a false one to "stretch".
    std::string set_image(ov_value &image, const std::string &path, bool keep = true) {
        return call(image, "SetImage",
                    {ov_value_string_n(path.data(), path.size()), ov_value_logical(keep)});
    }

    // A member of the fixture, so every test starts with an empty directory and its files last
    // until the test is over.
    scratch files_;
    zarno_image_error error_{};
    int last_errno_ = 0;
};

TEST_F(ImageTest, StaticSourceLoadsOnlyAnExistingLocalPicture) {
    const std::string missing = files_.dir() + "/missing.png";
    // The four remote or inline forms and the missing local file end alike: creation succeeds,
    // nothing is loaded, the revision stays 0 and Source gives back the text it was given.
    for (const char *source : {"https://example.com/logo.png", "data:image/png;base64,iVBORw0K",
                               "#logo", "//cdn.example.com/logo.png", missing.c_str()}) {
        ov_value image = create(source);
        EXPECT_EQ(member(image, "Loaded"), ".F.") << source;
        EXPECT_EQ(member(image, "Revision"), "0") << source;
        EXPECT_EQ(member(image, "Source"), source);
        EXPECT_EQ(member(image, "Path"), "");
        zarno_image_asset asset;
        // The asset lookup knows only the names made for loaded pictures, never the source text
        // itself.
        EXPECT_FALSE(zarno_image_asset_for_path(&image, source, &asset));
        ov_value_release(&image);
    }
    const std::string png = files_.file("logo.png", kPng);
    ov_value image = create(png.c_str(), "Stretch");
    EXPECT_EQ(member(image, "Revision"), "1");
    // The name is built from the form id, the control id, the revision and the type's extension,
    // here main, logo, 1 and png.
    EXPECT_EQ(member(image, "Source"), "__zarno/image/main/logo/1.png");
    EXPECT_EQ(member(image, "MimeType"), "image/png");
    // The mode was given as "Stretch" and reads back in lower case; stretching also turns
    // KeepAspectRatio off.
    EXPECT_EQ(member(image, "ScaleMode"), "stretch");
    EXPECT_EQ(member(image, "KeepAspectRatio"), ".F.");
    ov_value_release(&image);

    // A static picture that is no picture fails creation with the loader's error.
    const std::string fake = files_.file("fake.png", kJpeg);
    zarno_image_spec spec;
    zarno_image_spec_init(&spec);
    spec.form_id = "main";
    spec.control_id = "logo";
    // The specification holds a bare pointer, so the string behind it must live until the creation
    // has returned.
    spec.static_source = fake.c_str();
    zarno_image_error_init(&error_);
    EXPECT_EQ(zarno_image_create(context_, &spec, &error_).kind, OV_VALUE_NULL);
    EXPECT_STREQ(error_.code, "ZIM6104");
    // The source is still the false picture, yet the error is about the identities, so they are
    // checked before any file is loaded.
    spec.control_id = "";
    EXPECT_EQ(zarno_image_create(context_, &spec, &error_).kind, OV_VALUE_NULL);
    EXPECT_STREQ(error_.message, "valid Image form and control identities are required");
    zarno_image_error_free(&error_);

    // "zoom" is accepted as another spelling of "fit" and reads back as "fit".
    ov_value zoom = create("", "zoom");
    EXPECT_EQ(member(zoom, "ScaleMode"), "fit");
    EXPECT_EQ(member(zoom, "KeepAspectRatio"), ".T.");
    ov_value_release(&zoom);
}

// Each load is checked whole before the picture changes: a refused one keeps the one before.
TEST_F(ImageTest, SetImageChecksPathExtensionSizeAndSignature) {
    const std::string png = files_.file("base.png", kPng);
    // The letters alone are 32769 bytes, one over the limit before the directory and extension are
    // added. No file is made, as the path must be refused before it is opened.
    const std::string long_path = files_.dir() + "/" + std::string(32769, 'a') + ".png";
    struct load_case {
        const char *what;
        std::string path;
        bool keep;
        const char *result;  // "CODE: message" with %s for the path, or the new Source's tail
        int system_error;
    };
    // The accepted loads come first and are numbered in order: the base picture is revision 1, so
    // they give 2, 3 and 4. Another accepted case put among them shifts the numbers after it. The
    // two sizes stand on either side of the limit, 33554432 bytes passing and 33554433 failing.
    const load_case cases[] = {
        {"jpeg", files_.file("a.jpeg", kJpeg), true, "/2.jpg image/jpeg fit", 0},
        {"upper-case PNG", files_.file("b.PNG", kPng), false, "/3.png image/png stretch", 0},
        {"32 MiB", files_.sparse("big.png", kPng, 33554432), true, "/4.png image/png fit", 0},
        {"a byte more", files_.sparse("huge.png", kPng, 33554433), true,
         "ZIM6105: image '%s' exceeds the 33554432-byte limit", EFBIG},
        {"gif", files_.file("c.gif", "GIF89a"), true,
         "ZIM6104: SetImage supports only JPG, JPEG and PNG files", EINVAL},
        {"no extension", files_.file("png", kPng), true,
         "ZIM6104: SetImage supports only JPG, JPEG and PNG files", EINVAL},
        {"jpeg bytes named png", files_.file("d.png", kJpeg), true,
         "ZIM6104: image '%s' does not match its JPG/PNG extension", EINVAL},
        {"empty png", files_.file("e.png", ""), true,
         "ZIM6104: image '%s' does not match its JPG/PNG extension", EINVAL},
        {"three jpeg bytes", files_.file("f.jpg", kJpeg.substr(0, 3)), true,
         "ZIM6104: image '%s' does not match its JPG/PNG extension", EINVAL},
        {"missing", files_.dir() + "/gone.png", true,
         "ZIM6103: cannot open image '%s': No such file or directory", ENOENT},
        {"overlong NUL", files_.dir() + "/\xC0\x80.png", true,
         "ZIM6100: SetImage path must be valid UTF-8 and no more than 32768 bytes", EINVAL},
        {"surrogate", files_.dir() + "/\xED\xA0\x80.png", true,
         "ZIM6100: SetImage path must be valid UTF-8 and no more than 32768 bytes", EINVAL},
        {"32,769 bytes", long_path, true,
         "ZIM6100: SetImage path must be valid UTF-8 and no more than 32768 bytes", EINVAL},
        {"embedded NUL", std::string("x\0y.png", 7), true,
         "ZIM6100: IMAGE.SetImage path contains an embedded NUL byte", EINVAL},
    };
    ov_value image = create("");
    // Gives the image a picture before the first case, so a refusal has something to keep.
    ASSERT_EQ(set_image(image, png), ".T.");
    std::string source = member(image, "Source");
    for (const load_case &c : cases) {
        const std::string result = set_image(image, c.path, c.keep);
        std::string expected = c.result;
        // Error texts begin with "ZIM", so a leading slash marks a load that must succeed.
        if (expected[0] == '/') {
            EXPECT_EQ(result, ".T.") << c.what;
            // Remembered for the refusals that follow, which must leave this very name in place.
            source = member(image, "Source");
            // From the last slash on, the name holds only the revision and extension. Joined with
            // the type and scale mode it gives, for the first case, "/2.jpg image/jpeg fit".
            EXPECT_EQ(source.substr(source.rfind('/')) + " " + member(image, "MimeType") + " " +
                          member(image, "ScaleMode"),
                      expected)
                << c.what;
            EXPECT_EQ(member(image, "Path"), c.path) << c.what;
            continue;
        }
        // Messages about the path itself or the extension do not quote the path, so they have
        // nothing to replace.
        if (const size_t at = expected.find("%s"); at != std::string::npos) {
            expected.replace(at, 2, c.path);
        }
        EXPECT_EQ(result, expected) << c.what;
        EXPECT_EQ(last_errno_, c.system_error) << c.what;
        EXPECT_EQ(member(image, "Source"), source) << c.what << ": the picture before stays";
    }
    // Refused loads use up no number: one base picture and three accepted cases make 4, whatever
    // was refused after them.
    EXPECT_EQ(member(image, "Revision"), "4");
    // Still the size of big.png, 32 * 1024 * 1024, the last picture accepted.
    EXPECT_EQ(member(image, "Size"), "33554432");

    EXPECT_EQ(call(image, "SetImage", {ov_value_string(png.c_str())}),
              "ZIM6102: IMAGE.SetImage(path, keepAspectRatio) expects STRING and LOGICAL");
    // The integer 1 is not taken for a LOGICAL, and it gets the same message as a missing
    // argument.
    EXPECT_EQ(call(image, "SetImage", {ov_value_string(png.c_str()), ov_value_integer(1)}),
              "ZIM6102: IMAGE.SetImage(path, keepAspectRatio) expects STRING and LOGICAL");
    // An explicit NULL still counts as an argument.
    EXPECT_EQ(call(image, "Clear", {ov_value_null()}),
              "ZIM6100: IMAGE.Clear() expects no arguments");
    EXPECT_EQ(call(image, "Rotate", {}), "ZIM6106: IMAGE has no method 'Rotate'");
    ov_value_release(&image);
}

// A FIFO would hold the session's thread until a writer came, and a directory has no picture's
// size; both are refused as files that cannot be opened. Run in a child, so that a load that
// blocks fails the test instead of hanging it.
TEST_F(ImageTest, SetImageRefusesWhatIsNotARegularFile) {
    const std::string fifo = files_.dir() + "/pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = files_.dir() + "/folder.jpg";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Results go back to the parent as one string. Changes the child makes to the fixture,
    // last_errno_ among them, stay in the child, so the error number has to be written into the
    // text.
    const std::string answer = run_in_child(60, [&] {
        ov_value image = create("");
        std::string shown;
        // The names end in .png and .jpg, so both pass the extension check and are refused for
        // what they are.
        for (const std::string &path : {fifo, folder}) {
            shown += set_image(image, path);
            shown += " " + std::to_string(last_errno_) + "|";
        }
        shown += member(image, "Loaded");
        ov_value_release(&image);
        return shown;
    });
    // The two messages differ only in the path, while the system error tells them apart: EINVAL
    // for the FIFO and EISDIR for the directory. The closing .F. shows that neither attempt loaded
    // anything.
    EXPECT_EQ(answer, "ZIM6103: cannot open image '" + fifo + "': not a regular file " +
                          std::to_string(EINVAL) + "|ZIM6103: cannot open image '" + folder +
                          "': not a regular file " + std::to_string(EISDIR) + "|.F.");
}

TEST_F(ImageTest, ClearEmptiesOrReloadsAndOldAssetNamesStopResolving) {
    const std::string png = files_.file("logo.png", kPng);
    const std::string jpeg = files_.file("photo.jpg", kJpeg);

    ov_value plain = create("", "center");
    // The false flag replaces the "center" given at creation with "stretch", which the scale mode
    // check after Clear relies on.
    ASSERT_EQ(set_image(plain, jpeg, false), ".T.");
    zarno_image_asset asset;
    ASSERT_TRUE(zarno_image_asset_for_path(&plain, "__zarno/image/main/logo/1.jpg", &asset));
    // Compared by length, as the asset gives raw bytes and a size, not a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(asset.bytes), asset.size), kJpeg);
    EXPECT_STREQ(asset.mime_type, "image/jpeg");
    // Asset names are matched exactly, so a change of case in the extension is enough to miss. The
    // failed lookup also resets the asset, so no pointer from the lookup before stays in it.
    EXPECT_FALSE(zarno_image_asset_for_path(&plain, "__zarno/image/main/logo/1.JPG", &asset));
    EXPECT_EQ(asset.bytes, nullptr);
    EXPECT_EQ(call(plain, "Clear", {}), "NULL");
    // The name resolved before Clear and no longer does, since the picture it stood for is gone.
    EXPECT_FALSE(zarno_image_asset_for_path(&plain, "__zarno/image/main/logo/1.jpg", &asset));
    // Clearing counts as a change, so the revision goes from 1 to 2 although nothing is loaded.
    EXPECT_EQ(member(plain, "Revision"), "2");
    EXPECT_EQ(member(plain, "Loaded"), ".F.");
    EXPECT_EQ(member(plain, "MimeType"), "");
    // Without a static picture Clear keeps the display settings the last load made.
    EXPECT_EQ(member(plain, "ScaleMode"), "stretch");
    ov_value_release(&plain);

    // Creation loads the static picture as revision 1, and the JPEG below becomes revision 2.
    ov_value with_static = create(png.c_str(), "none");
    ASSERT_EQ(set_image(with_static, jpeg, true), ".T.");
    EXPECT_EQ(member(with_static, "ScaleMode"), "fit");
    EXPECT_EQ(call(with_static, "Clear", {}), "NULL");
    // Clear loads the static picture again under a new number, 3, and does not go back to the name
    // it had as revision 1.
    EXPECT_EQ(member(with_static, "Source"), "__zarno/image/main/logo/3.png");
    // Unlike the plain image above, this one also gets back the scale mode it was created with.
    EXPECT_EQ(member(with_static, "ScaleMode"), "none");
    EXPECT_EQ(member(with_static, "Loaded"), ".T.");
    EXPECT_TRUE(zarno_image_asset_for_path(&with_static, "__zarno/image/main/logo/3.png", &asset));
    // Only the current picture's name resolves; the JPEG's name ended when the static picture
    // replaced it.
    EXPECT_FALSE(zarno_image_asset_for_path(&with_static, "__zarno/image/main/logo/2.jpg", &asset));
    // A null image is answered with false like a name that is not known.
    EXPECT_FALSE(zarno_image_asset_for_path(nullptr, "__zarno/image/main/logo/3.png", &asset));
    ov_value_release(&with_static);
}

TEST_F(ImageTest, RecordsAndRefusedReceivers) {
    zarno_image_error error;
    zarno_image_error_init(&error);
    zarno_image_error_free(&error);
    // A freed record is not written again until it is initialised.
    ov_value text = ov_value_string("x");
    ov_value out;
    // The call fails because the receiver is a STRING, but the freed record has size 0 and so
    // stays empty, as the two checks below show.
    EXPECT_FALSE(zarno_image_get_member(&text, "Loaded", &out, &error));
    EXPECT_EQ(error.size, 0u);
    EXPECT_EQ(error.message, nullptr);
    // Initialising makes the record usable again, so the refusals from here on are written into
    // it.
    zarno_image_error_init(&error);
    EXPECT_FALSE(zarno_image_snapshot(&text, &out, &error));
    EXPECT_STREQ(error.message, "IMAGE value is required");
    EXPECT_EQ(error.system_error, EINVAL);
    // No arguments at all may be passed as a null pointer with a count of 0; the call is refused
    // here because of its receiver.
    EXPECT_FALSE(zarno_image_invoke(context_, &text, "Clear", nullptr, 0, &out, &error));
    EXPECT_STREQ(error.message, "invalid IMAGE method invocation");
    zarno_image_error_free(&error);
    ov_value_release(&text);
    EXPECT_STREQ(zarno_image_status_name(8), "RUNTIME_ERROR");
    // 8 still has a name and 9 does not, and a number without one gives text and not a null
    // pointer.
    EXPECT_STREQ(zarno_image_status_name(9), "UNKNOWN");
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ImageScript, PublishedImageFollowsTheScript) {
    const std::string path = std::string(ZARNO_TEST_DATA) + "/modules/image/image.zarno";
    zt::script_session session(read_file(path), "pictures");
    ASSERT_TRUE(session.ok());
    scratch files;
    files.file("logo.png", kPng);
    files.file("fake.png", kJpeg);
    // The working directory belongs to the whole process. It is moved to the scratch directory so
    // that relative names lead to the two files there, and the old one is remembered for the tests
    // that follow.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(files.dir());

    session.enter();
    zarno_image_spec spec;
    zarno_image_spec_init(&spec);
    spec.form_id = "main";
    spec.control_id = "logo";
    // No file of this name is in the scratch directory, so the image starts with nothing loaded
    // and the script makes the first load.
    spec.static_source = "none.png";
    spec.alternate_text = "Logo";
    zarno_image_error error;
    zarno_image_error_init(&error);
    ov_value image = zarno_image_create(session.context(), &spec, &error);
    EXPECT_TRUE(session.publish("img", image));
    // The published image must outlive this reference, since Main runs after it is gone.
    ov_value_release(&image);
    zarno_image_error_free(&error);
    session.leave();

    const zt::session_call run = session.call("Main");
    // Restored straight after the script, before any check: the expected output is looked up by
    // path, and the scratch directory is removed at the end of the test.
    std::filesystem::current_path(before);
    EXPECT_TRUE(run.ok) << run.error_code << ": " << run.error_message << "\n" << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(path));
}

}  // namespace
