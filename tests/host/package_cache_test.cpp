// The package cache: default root, adding (one record per identity, sorted
// index rewritten atomically), the strict index reader, exact lookups,
// restoring modules, printing, and names that would leave the cache.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/package.h"
#include "host/package_cache.h"
#include "host/package_cache_internal.h"
#include "host/support/archive_images.h"
#include "host/support/package_fixtures.h"

using namespace package_test;
using archive_test::read_whole;
using archive_test::scratch_directory;
namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr close the cache when it goes out of scope, also when an ASSERT leaves the test
// early. unique_ptr does not call it for a null pointer.
struct cache_closer {
    void operator()(ov_package_cache *cache) const { ov_package_cache_close(cache); }
};
using cache_ptr = std::unique_ptr<ov_package_cache, cache_closer>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller receives a null pointer and carries on with it.
cache_ptr open_cache(const std::string &root) {
    package_error error;
    cache_ptr cache(ov_package_cache_open(root.c_str(), &error));
    EXPECT_NE(cache, nullptr) << error.message();
    return cache;
}

// Takes the id from the package file itself, so expected paths and records do not depend on what
// the cache computed.
std::string archive_id_of(const std::string &package_path) {
    package_error error;
    ov_package *package = ov_package_open(package_path.c_str(), &error);
    EXPECT_NE(package, nullptr) << error.message();
    char id[65] = "";
    ov_package_id_hex(package, id);
    // The id has been written into the local buffer by now, and the return copies it into a
    // string, so the package can be closed first.
    ov_package_close(package);
    return id;
}

// Captures what the cache prints. The text is returned even when printing fails, with the outcome
// in ok, so callers can check that a failed print produces no partial output.
std::string printed(const ov_package_cache *cache, ov_package_error *error, bool *ok) {
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    *ok = ov_package_cache_print(cache, stream, error);
    // Closing flushes the stream and settles text and length; reading them earlier could give
    // stale values.
    fclose(stream);
    std::string out(text, length);
    free(text);
    return out;
}

// Builds the expected record byte by byte, with the keys in the order the cache writes them. The
// leading newline gives the blank line between records. For demo 1.9.0 the path becomes
// v1/demo/1.9.0/, then the id and .zpkg; a name with a slash adds a folder level.
std::string record_text(const std::string &name, const std::string &version,
                        const std::string &id) {
    return "\n[[package]]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nid = \"" + id +
           "\"\npath = \"v1/" + name + "/" + version + "/" + id + ".zpkg\"\n";
}

const char kHeader[] = "# Zarno package cache 1; deterministic index\ncache_version = 1\n";

// Names left in `dir` that look like temporaries.
std::vector<std::string> temporaries_in(const std::string &dir) {
    std::vector<std::string> found;
    // The search goes through subfolders too, so it covers the folders of stored packages as well
    // as the place of the index.
    for (const auto &item : fs::recursive_directory_iterator(dir)) {
        std::string name = item.path().filename().string();
        if (name.find(".tmp.") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// The first variable that is set decides, even if it is empty: an empty ZARNO_PACKAGE_CACHE skips
// the legacy one and goes on to the home folder. A trailing slash in HOME is not doubled, and an
// empty or unset HOME gives a relative path.
TEST(PackageCache, DefaultRootFromTheEnvironment) {
    struct env_case {
        const char *label;
        // nullopt means the variable is not set and "" means it is set but empty. The lookup
        // treats the two differently, so the table has to keep them apart.
        std::optional<std::string> zarno;
        std::optional<std::string> orvel;
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"zarno set", "/srv/cache", "/legacy", "/home/u", "/srv/cache"},
        {"legacy when unset", std::nullopt, "/legacy", "/home/u", "/legacy"},
        {"empty hides legacy", "", "/legacy", "/home/u", "/home/u/.zarno/cache"},
        {"home with slash", std::nullopt, std::nullopt, "/home/u/", "/home/u/.zarno/cache"},
        {"empty home", std::nullopt, std::nullopt, "", ".zarno/cache"},
        {"no home", std::nullopt, std::nullopt, std::nullopt, ".zarno/cache"},
    };
    // The order must match the values array in the loop below, since both are walked with the same
    // index.
    const char *names[] = {"ZARNO_PACKAGE_CACHE", "ORVEL_PACKAGE_CACHE", "HOME"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv or unsetenv runs.
        if (const char *value = getenv(names[i]))
            saved[i] = value;
    }
    for (const env_case &c : cases) {
        const std::optional<std::string> *values[] = {&c.zarno, &c.orvel, &c.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i]->has_value())
                setenv(names[i], (*values[i])->c_str(), 1);
            else
                unsetenv(names[i]);
        }
        char *root = ov_package_default_cache_path();
        EXPECT_EQ(std::string(root), c.expected) << c.label;
        // The path is allocated for the caller, who releases it with free.
        free(root);
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // case, with all three variables unset. The checks above are EXPECTs, so a failing one does
    // not skip this step.
    for (int i = 0; i < 3; ++i) {
        if (saved[i].has_value())
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(PackageCache, OpenRefusals) {
    std::string dir = scratch_directory("cache_open");
    write_text(dir + "/file", "x");
    package_error error;
    EXPECT_EQ(ov_package_cache_open("", &error), nullptr);
    EXPECT_EQ(error.code(), "OVPKG8001");
    EXPECT_EQ(error.message(), "package cache root is required");
    // A folder cannot be made beneath a regular file, whoever runs the test. A permission-based
    // setup would not fail for a privileged user.
    std::string blocked = dir + "/file/cache";
    EXPECT_EQ(ov_package_cache_open(blocked.c_str(), &error), nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_CACHE_ERROR);
    EXPECT_EQ(error.message(), "cannot create package cache root '" + blocked + "'");

    // None of a, b and cache exists yet, so opening has to create the parent folders as well.
    cache_ptr cache = open_cache(dir + "/a/b/cache");
    EXPECT_TRUE(fs::is_directory(dir + "/a/b/cache"));
    EXPECT_EQ(std::string(ov_package_cache_root(cache.get())), dir + "/a/b/cache");
    EXPECT_STREQ(ov_package_cache_root(nullptr), "");
    bool ok = false;
    // No index file has been written at this point. A missing index counts as an empty cache, not
    // as an error.
    EXPECT_EQ(printed(cache.get(), &error, &ok),
              "Zarno package cache: " + dir + "/a/b/cache\nPackages: 0\n");
    EXPECT_TRUE(ok);
    // With a null cache nothing is printed, not even the heading, and the error record says why.
    EXPECT_EQ(printed(nullptr, &error, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.message(), "package cache is required");
}

// Follows the index through a first add, a repeated add and two more packages, comparing the
// complete file each time. The stored copy and the printed list are checked against the same ids.
TEST(PackageCache, AddKeepsOneSortedRecordPerIdentity) {
    std::string dir = scratch_directory("cache_add");
    std::string root = dir + "/cache";
    cache_ptr cache = open_cache(root);
    std::string v19 = make_package(dir, "v19.zpkg", "demo", "1.9.0");
    std::string v110 = make_package(dir, "v110.zpkg", "demo", "1.10.0");
    std::string other = make_package(dir, "other.zpkg", "alpha", "3.0.0");
    std::string id19 = archive_id_of(v19);
    std::string id110 = archive_id_of(v110);
    std::string id_other = archive_id_of(other);

    package_error error;
    char *stored = nullptr;
    ASSERT_TRUE(ov_package_cache_add(cache.get(), v19.c_str(), &stored, &error)) << error.message();
    ASSERT_NE(stored, nullptr);
    // The returned path is allocated for the caller. It starts with the root, whereas the index
    // keeps the path relative to the root.
    EXPECT_EQ(std::string(stored), root + "/v1/demo/1.9.0/" + id19 + ".zpkg");
    EXPECT_EQ(read_whole(stored), read_whole(v19));
    free(stored);
    std::string once = read_whole(root + "/index.ovcache");
    EXPECT_EQ(once, kHeader + record_text("demo", "1.9.0", id19));

    // Adding the same package again succeeds and leaves the index byte for byte as it was. The
    // null argument shows that the stored path is optional.
    ASSERT_TRUE(ov_package_cache_add(cache.get(), v19.c_str(), nullptr, &error));
    EXPECT_EQ(read_whole(root + "/index.ovcache"), once);

    // Versions sort as text: 1.10.0 before 1.9.0; names before versions.
    ASSERT_TRUE(ov_package_cache_add(cache.get(), v110.c_str(), nullptr, &error));
    ASSERT_TRUE(ov_package_cache_add(cache.get(), other.c_str(), nullptr, &error));
    // The packages were added as 1.9.0, 1.10.0 and alpha, and the index lists them the other way
    // round, so the order comes from sorting and not from insertion.
    EXPECT_EQ(read_whole(root + "/index.ovcache"),
              kHeader + record_text("alpha", "3.0.0", id_other) +
                  record_text("demo", "1.10.0", id110) + record_text("demo", "1.9.0", id19));
    // The index is written under a temporary name before it takes its final one; after a
    // successful add no such name may remain.
    EXPECT_TRUE(temporaries_in(root).empty());

    bool ok = false;
    EXPECT_EQ(printed(cache.get(), &error, &ok),
              "Zarno package cache: " + root + "\nPackages: 3\n" + "  alpha 3.0.0 " + id_other +
                  " -> v1/alpha/3.0.0/" + id_other + ".zpkg\n" + "  demo 1.10.0 " + id110 +
                  " -> v1/demo/1.10.0/" + id110 + ".zpkg\n" + "  demo 1.9.0 " + id19 +
                  " -> v1/demo/1.9.0/" + id19 + ".zpkg\n");
    EXPECT_TRUE(ok);

    EXPECT_FALSE(ov_package_cache_add(cache.get(), "", nullptr, &error));
    EXPECT_EQ(error.message(), "package cache and package path are required");
    write_text(dir + "/broken.zpkg",
               "not a package, clearly longer than one hundred and "
               "twenty-eight bytes so that the magic is what fails first "
               "and nothing else gets a say in it at all");
    // stored still holds the address freed above. The failing call must set it to null, or a
    // caller that frees it afterwards would release the same memory twice.
    EXPECT_FALSE(
        ov_package_cache_add(cache.get(), (dir + "/broken.zpkg").c_str(), &stored, &error));
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_BAD_FORMAT);
    // The archive reader's code passes through the cache unchanged, so the cause stays visible to
    // the caller.
    EXPECT_EQ(error.code(), "OVA8004");
}

TEST(PackageCache, HandWrittenIndexIsReadAndWrittenBackSorted) {
    std::string dir = scratch_directory("cache_hand_index");
    std::string root = dir + "/cache";
    cache_ptr cache = open_cache(root);
    // These ids have the right length but belong to no package file. The add still succeeds, so
    // existing records are carried over without looking for their files.
    std::string id_a(64, 'a');
    std::string id_b(64, 'b');
    // Shows what the reader tolerates: comments, blank lines, a carriage return at the line end,
    // indentation, keys in any order, no blanks round the equals sign in a record, trailing
    // blanks, and no newline at the end.
    write_text(root + "/index.ovcache",
               "# written by hand\n\ncache_version = 1\r\n"
               "[[package]]\n  path = \"v1/zeta/1.0.0/" +
                   id_b + ".zpkg\"\nid = \"" + id_b +
                   "\"\nversion=\"1.0.0\"\nname = \"zeta\"  \n\n\n"
                   "  [[package]]\nname = \"beta\"\nversion = \"2.0.0\"\nid = \"" +
                   id_a + "\"\npath = \"v1/beta/2.0.0/" + id_a + ".zpkg\"");
    std::string package = make_package(dir, "m.zpkg", "mid", "1.0.0");
    std::string id = archive_id_of(package);
    package_error error;
    ASSERT_TRUE(ov_package_cache_add(cache.get(), package.c_str(), nullptr, &error))
        << error.message();
    // The new record lands between the two old ones. The file is written anew in the standard
    // form, so the hand-written comment and spacing are gone.
    EXPECT_EQ(read_whole(root + "/index.ovcache"), kHeader + record_text("beta", "2.0.0", id_a) +
                                                       record_text("mid", "1.0.0", id) +
                                                       record_text("zeta", "1.0.0", id_b));
}

TEST(PackageCache, MalformedIndexFailsAsAWholeAndStaysUntouched) {
    std::string dir = scratch_directory("cache_malformed");
    std::string package = make_package(dir, "m.zpkg", "demo", "1.0.0");
    // A record that lacks just its path. Used alone it is incomplete; the other cases that use it
    // add a path or another line, so the text added after it is what is wrong.
    const std::string record = "[[package]]\nname = \"a\"\nversion = \"1.0.0\"\nid = \"x\"\n";
    struct index_case {
        const char *label;
        std::string text;
    } cases[] = {
        {"record without path", record},
        {"unquoted value",
         "[[package]]\nname = \"a\"\nversion = 1.0.0\nid = \"x\"\npath = \"p\"\n"},
        {"second cache_version", "cache_version = 1\ncache_version = 2\n"},
        {"cache_version spacing", "cache_version=1\n"},
        {"key outside a record", "name = \"a\"\n"},
        {"unknown key", record + "path = \"p\"\nowner = \"me\"\n"},
        {"repeated key", record + "path = \"p\"\nname = \"b\"\n"},
        {"backslash in value", record + "path = \"v1\\\\x\"\n"},
        {"quote inside value", record + "path = \"a\"b\"\n"},
        {"control byte in value", record + "path = \"a\tb\"\n"},
        {"NUL in value", record + std::string("path = \"a\0b\"\n", 13)},
        {"lone quote", record + "path = \"\n"},
        {"no equals sign", record + "path\n"},
        {"incomplete record before the next", record + "[[package]]\n"},
    };
    for (const index_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string root = dir + "/cache";
        fs::remove_all(root);
        // Opening comes before the index is written because it creates the root that the previous
        // line removed. It succeeds with a bad index due later, since the index is read when
        // adding or printing.
        cache_ptr cache = open_cache(root);
        std::string index = root + "/index.ovcache";
        write_text(index, c.text);
        package_error error;
        EXPECT_FALSE(ov_package_cache_add(cache.get(), package.c_str(), nullptr, &error));
        EXPECT_EQ(error.status(), OV_PACKAGE_CACHE_ERROR);
        EXPECT_EQ(error.code(), "OVPKG8013");
        EXPECT_EQ(error.message(), "package cache index '" + index + "' is malformed");
        // The index must keep its bytes, so that a user can repair it by hand; a failed read must
        // not end in a rewrite.
        EXPECT_EQ(read_whole(index), c.text);
        // Starts as true so that the check below proves the print call reported failure.
        bool ok = true;
        EXPECT_EQ(printed(cache.get(), &error, &ok), "");
        EXPECT_FALSE(ok);

        cache_record_list list;
        // The size is passed so that a zero byte does not end the text early. The NUL case is
        // built with an explicit length of 13 for the same reason: that counts the bytes of the
        // line including the zero and the newline.
        EXPECT_FALSE(ov_cache_index_parse(c.text.data(), c.text.size(), &list));
        // A failed parse hands back nothing. In the "unknown key" case one record has all four of
        // its keys before the bad line, and it is not returned either.
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.items, nullptr);
    }
}

TEST(PackageCache, IndexIsReplacedNotWrittenThrough) {
    // A link planted at the index's name is replaced, never followed: the
    // file it points at keeps its content.
    std::string dir = scratch_directory("cache_index_link");
    std::string root = dir + "/cache";
    cache_ptr cache = open_cache(root);
    write_text(dir + "/victim", "precious");
    fs::create_symlink(dir + "/victim", root + "/index.ovcache");
    // Read as an index, the word "precious" would be malformed, as it has no equals sign, and the
    // add would stop. Emptied, the file holds no records, and anything written through the link
    // would show as content in it.
    write_text(dir + "/victim", "");
    std::string package = make_package(dir, "m.zpkg", "demo", "1.0.0");
    package_error error;
    ASSERT_TRUE(ov_package_cache_add(cache.get(), package.c_str(), nullptr, &error))
        << error.message();
    EXPECT_EQ(read_whole(dir + "/victim"), "");
    // is_symlink looks at the name itself and does not follow it, so this proves that a regular
    // file has taken the link's place.
    EXPECT_FALSE(fs::is_symlink(root + "/index.ovcache"));
    EXPECT_TRUE(temporaries_in(root).empty());
    struct stat info {};
    ASSERT_EQ(stat((root + "/index.ovcache").c_str(), &info), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The index must get the rights of an ordinarily created file, not the narrower ones a
    // temporary file may have. With a umask of 022 that is 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
}

TEST(PackageCache, FindExactAndRestoreModule) {
    std::string dir = scratch_directory("cache_find");
    std::string root = dir + "/cache";
    cache_ptr cache = open_cache(root);
    // Both packages share name and version and differ in the last argument, which gives them
    // different contents and so different ids. The same argument is used below to rebuild the
    // module's bytes.
    std::string package = make_package(dir, "m.zpkg", "my.mod/x", "1.0.0", 4);
    std::string other = make_package(dir, "o.zpkg", "my.mod/x", "1.0.0", 8);
    std::string id = archive_id_of(package);
    std::string other_id = archive_id_of(other);
    package_error error;
    char *stored = nullptr;
    ASSERT_TRUE(ov_package_cache_add(cache.get(), package.c_str(), &stored, &error))
        << error.message();
    // A legal dotted, slashed name nests inside the tree.
    EXPECT_EQ(std::string(stored), root + "/v1/my.mod/x/1.0.0/" + id + ".zpkg");

    char *found = ov_package_cache_find_exact(cache.get(), "my.mod/x", "1.0.0", id.c_str(), &error);
    ASSERT_NE(found, nullptr) << error.message();
    EXPECT_STREQ(found, stored);
    free(found);

    // The upper-case id has a valid form, so it is not refused as an argument. It matches no
    // stored package, because ids are compared with regard to case.
    std::string upper = id;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(ov_package_cache_find_exact(cache.get(), "my.mod/x", "1.0.0", upper.c_str(), &error),
              nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_NOT_FOUND);
    EXPECT_EQ(error.message(),
              "package my.mod/x 1.0.0 with ID " + upper + " is not present in the local cache");

    // A package copied by hand under another id is found but refused.
    std::string planted = root + "/v1/my.mod/x/1.0.0/" + other_id + ".zpkg";
    // The target folder exists already, since the first package was stored there. The copy carries
    // the other id in its name but still has the original content.
    fs::copy_file(stored, planted);
    // No index record was written for this copy, and still the answer is a mismatch and not "not
    // found". The lookup goes to the path built from name, version and id, then compares the
    // file's real identity.
    EXPECT_EQ(
        ov_package_cache_find_exact(cache.get(), "my.mod/x", "1.0.0", other_id.c_str(), &error),
        nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_IDENTITY_MISMATCH);
    EXPECT_EQ(error.message(), "cached package identity does not match the requested lock record");

    // Restoring checks the module id and writes exactly the module's bytes.
    std::vector<uint8_t> image = module_image("my.mod/x", "1.0.0", 4);
    // The module id is the SHA-256 of the module's bytes and is separate from the id of the
    // package that contains it. Restoring needs both.
    std::string module_id = sha256_hex(image);
    std::string restored = dir + "/restored/x.zbc";
    ASSERT_TRUE(ov_package_cache_restore_module(cache.get(), "my.mod/x", "1.0.0", id.c_str(),
                                                module_id.c_str(), restored.c_str(), &error))
        << error.message();
    EXPECT_EQ(read_whole(restored), std::string(image.begin(), image.end()));
    std::string wrong(64, '0');
    // The expected id is well formed but wrong. The error names the id that was found and the one
    // asked for, and the check below shows that the comparison comes before the file is written.
    EXPECT_FALSE(ov_package_cache_restore_module(cache.get(), "my.mod/x", "1.0.0", id.c_str(),
                                                 wrong.c_str(), (dir + "/r2.zbc").c_str(), &error));
    EXPECT_EQ(error.status(), OV_PACKAGE_IDENTITY_MISMATCH);
    EXPECT_EQ(error.message(),
              "cached package contains module ID " + module_id + ", expected " + wrong);
    EXPECT_FALSE(fs::exists(dir + "/r2.zbc"));
    // "abc" is not a full id, so the request is refused as an argument before any comparison with
    // the package.
    EXPECT_FALSE(ov_package_cache_restore_module(cache.get(), "my.mod/x", "1.0.0", id.c_str(),
                                                 "abc", restored.c_str(), &error));
    EXPECT_EQ(error.message(), "module restoration requires destination and expected module ID");

    // The file is deleted: not present.
    fs::remove(stored);
    EXPECT_EQ(ov_package_cache_find_exact(cache.get(), "my.mod/x", "1.0.0", id.c_str(), &error),
              nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_NOT_FOUND);
    EXPECT_EQ(error.code(), "OVPKG8012");
    free(stored);

    struct lookup_case {
        const char *name;
        const char *version;
        std::string id;
        std::string message;
    } lookups[] = {
        {"", "1.0.0", id, "cache lookup requires package name, strict version, and SHA-256 ID"},
        {"x", "1.0", id, "cache lookup requires package name, strict version, and SHA-256 ID"},
        {"x", "1.0.0", id.substr(1),
         "cache lookup requires package name, strict version, and "
         "SHA-256 ID"},
        {"../../etc", "1.0.0", id,
         "package name '../../etc' cannot be used as a package cache folder"},
        {"a/./b", "1.0.0", id, "package name 'a/./b' cannot be used as a package cache folder"},
        {"a//b", "1.0.0", id, "package name 'a//b' cannot be used as a package cache folder"},
        {"/abs", "1.0.0", id, "package name '/abs' cannot be used as a package cache folder"},
        {"a\\b", "1.0.0", id, "package name 'a\\b' cannot be used as a package cache folder"},
    };
    for (const lookup_case &c : lookups) {
        EXPECT_EQ(ov_package_cache_find_exact(cache.get(), c.name, c.version, c.id.c_str(), &error),
                  nullptr)
            << c.name;
        // A bad name is reported as an invalid argument and not as "not found", so it is refused
        // before the disk is searched.
        EXPECT_EQ(error.status(), OV_PACKAGE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
    }
}

TEST(PackageCache, PackageNamesThatWouldLeaveTheCacheAreRefused) {
    std::string dir = scratch_directory("cache_traversal");
    // The root lies two levels below the scratch folder, so a name that climbs out with "../.."
    // would still land inside it, where the checks at the end can see it.
    std::string root = dir + "/deep/cache";
    cache_ptr cache = open_cache(root);
    // The last name does not climb anywhere. It is refused for its quotes, which the index format
    // cannot hold inside a value; the same goes for a backslash.
    const char *names[] = {"../../escape", "..", "a/../../b", "a\\..\\b", "say\"hi\""};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string package = make_package(dir, "t.zpkg", name, "1.0.0");
        package_error error;
        char *stored = nullptr;
        EXPECT_FALSE(ov_package_cache_add(cache.get(), package.c_str(), &stored, &error));
        // stored starts as null and must still be null, so a refused add leaves nothing for the
        // caller to free.
        EXPECT_EQ(stored, nullptr);
        EXPECT_EQ(error.status(), OV_PACKAGE_INVALID_ARGUMENT);
        EXPECT_EQ(error.message(), std::string("package name '") + name +
                                       "' cannot be used as a package cache folder");
    }
    // Nothing was written anywhere: not in the cache, not beside it.
    EXPECT_FALSE(fs::exists(root + "/v1"));
    EXPECT_FALSE(fs::exists(root + "/index.ovcache"));
    // These are the places the names would reach. "../../escape" taken from the root gives escape
    // beside deep, and taken from v1 it gives deep/escape; ".." from the root would put a 1.0.0
    // folder in deep.
    EXPECT_FALSE(fs::exists(dir + "/escape"));
    EXPECT_FALSE(fs::exists(dir + "/deep/escape"));
    EXPECT_FALSE(fs::exists(dir + "/deep/1.0.0"));
}

}  // namespace
