// Database components collected from forms: defaults, clamping, ordering, refusals, and both
// managed blocks of a slots source regenerated together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/tooling/component_list.h"
#include "database/tooling/managed_block.h"
#include "forms/form_load.h"

namespace {

// A form of one Window holding the given children (JSON objects).
ov_form *form(const std::string &children, const char *module = "shop.slots") {
    const std::string text = std::string("{\"formatVersion\": 1, \"name\": \"F\", \"slotsModule\": \"") +
                             module + "\", \"id\": \"win\", \"type\": \"Window\", \"children\": [" +
                             children + "]}";
    ov_form_error error{};
    ov_form *loaded = ov_form_load_memory(
        "test.zform", reinterpret_cast<const uint8_t *>(text.data()), text.size(), nullptr, &error);
    EXPECT_NE(loaded, nullptr) << (error.message != nullptr ? error.message : "") << "\n" << text;
    ov_form_error_free(&error);
    return loaded;
}

struct collected {
    std::vector<ov_form *> forms;
    zarno_database_component_list list{};
    char *error = nullptr;
    bool ok = false;

    explicit collected(std::vector<ov_form *> given) : forms(std::move(given)) {
        zarno_database_component_list_init(&list);
        ok = zarno_database_collect_forms(forms.data(), forms.size(), &list, &error);
    }
    ~collected() {
        zarno_database_component_list_free(&list);
        std::free(error);
        for (ov_form *f : forms) {
            ov_form_free(f);
        }
    }
    const zarno_database_component &at(size_t i) const { return list.items[i]; }
};

TEST(DatabaseComponents, ControlsWithoutPropertiesGetTheDefaults) {
    collected c({form(R"({"id": "remote", "type": "OstraDB"}, {"id": "pg", "type": "PostgreSQL"},
                         {"id": "local", "type": "SQLite"}, {"id": "name", "type": "TextBox"})")});
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.list.count, 3u);
    const zarno_database_component &local = c.at(0);
    EXPECT_STREQ(local.id, "local");
    EXPECT_STREQ(local.provider, "sqlite");
    EXPECT_STREQ(local.module, "shop.slots");
    EXPECT_STREQ(local.file, "${USER_DATA_DIR}/application.sqlite3");
    EXPECT_STREQ(local.open_mode, "readwrite-create");
    EXPECT_EQ(local.busy_timeout_ms, 5000u);
    EXPECT_STREQ(local.journal_mode, "WAL");
    EXPECT_EQ(local.foreign_keys, 1);
    EXPECT_EQ(local.host, nullptr);
    const zarno_database_component &pg = c.at(1);
    EXPECT_STREQ(pg.id, "pg");
    EXPECT_EQ(pg.port, 5432);
    EXPECT_STREQ(pg.database, "postgres");
    EXPECT_STREQ(pg.password, "${ENV:ZARNO_DBPOSTGRES_PASSWORD}");
    EXPECT_STREQ(pg.sslmode, "prefer");
    EXPECT_STREQ(pg.application_name, "Zarno");
    EXPECT_EQ(pg.read_only, 0);
    const zarno_database_component &remote = c.at(2);
    EXPECT_STREQ(remote.provider, "ostradb");
    EXPECT_STREQ(remote.endpoint, "server");
    EXPECT_STREQ(remote.host, "127.0.0.1");
    EXPECT_EQ(remote.port, 9192);
    EXPECT_STREQ(remote.database, "default");
    EXPECT_STREQ(remote.username, "appuser");
    EXPECT_STREQ(remote.password, "${ENV:ZARNO_OSTRADB_PASSWORD}");
    EXPECT_EQ(remote.tls, 1);
    EXPECT_EQ(remote.verify_tls, 1);
    EXPECT_EQ(remote.connect_timeout_ms, 10000u);
    EXPECT_EQ(remote.query_timeout_ms, 30000u);
    EXPECT_EQ(remote.max_message_bytes, 8388608u);
}

TEST(DatabaseComponents, NumbersAreBroughtIntoRange) {
    collected c({form(R"(
        {"id": "a", "type": "OstraDB", "properties": {"port": 0, "connectTimeout": 0,
                                                       "maxMessageBytes": 100, "endpoint": "router"}},
        {"id": "b", "type": "PostgreSQL", "properties": {"port": 0, "queryTimeout": 99999999999}},
        {"id": "c", "type": "SQLite", "properties": {"busyTimeout": -5}},
        {"id": "d", "type": "OstraDB", "properties": {"port": 70000}})")});
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.list.count, 4u);
    EXPECT_EQ(c.at(0).port, 0);
    EXPECT_EQ(c.at(0).connect_timeout_ms, 1u);
    EXPECT_EQ(c.at(0).max_message_bytes, 1024u);
    EXPECT_STREQ(c.at(0).endpoint, "router");
    EXPECT_EQ(c.at(1).port, 5432);
    EXPECT_EQ(c.at(1).query_timeout_ms, 4294967295u);
    EXPECT_EQ(c.at(2).busy_timeout_ms, 0u);
    EXPECT_EQ(c.at(3).port, 65535);
}

TEST(DatabaseComponents, SortedAcrossFormsAndRefusedWhenBroken) {
    {
        collected c({form(R"({"id": "zeta", "type": "SQLite"}, {"id": "Beta", "type": "SQLite"})"),
                     nullptr, form(R"({"id": "alpha", "type": "PostgreSQL"})")});
        ASSERT_TRUE(c.ok) << c.error;
        ASSERT_EQ(c.list.count, 3u);
        EXPECT_STREQ(c.at(0).id, "alpha");
        EXPECT_STREQ(c.at(1).id, "Beta");
        EXPECT_STREQ(c.at(2).id, "zeta");
    }
    {
        collected c({form(R"({"id": "Store", "type": "SQLite"})"),
                     form(R"({"id": "store", "type": "OstraDB"})")});
        EXPECT_FALSE(c.ok);
        EXPECT_STREQ(c.error, "database component ID 'store' is duplicated");
        EXPECT_EQ(c.list.count, 0u);
        EXPECT_EQ(c.list.items, nullptr);
    }
    {
        // The loader checks the endpoint against the schema; a form from elsewhere may not.
        ov_form *edge = form(R"({"id": "x", "type": "OstraDB", "properties": {"endpoint": "server"}})");
        ov_form_property &endpoint = edge->controls[1].properties[0];
        ASSERT_STREQ(endpoint.name, "endpoint");
        std::free(endpoint.string_value);
        endpoint.string_value = strdup("edge");
        {
            collected c({edge});
            EXPECT_FALSE(c.ok);
            EXPECT_STREQ(c.error, "cannot retain OstraDB component 'x'");
        }
        edge = form(R"({"id": "x", "type": "OstraDB", "properties": {"endpoint": "server"}})");
        std::free(edge->controls[1].properties[0].string_value);
        edge->controls[1].properties[0].string_value = strdup("ROUTER");
        collected c({edge});
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_STREQ(c.at(0).endpoint, "ROUTER");
    }
}

struct updated {
    bool ok;
    std::string text;
    bool changed;
    std::string error;
};

updated update(const std::vector<ov_form *> &forms, const std::string &source) {
    char *text = nullptr;
    size_t length = 0;
    bool changed = false;
    char *error = nullptr;
    updated result;
    result.ok = zarno_database_update_managed_source(forms.data(), forms.size(), source.data(),
                                                     source.size(), &text, &length, &changed,
                                                     &error);
    result.text = text != nullptr ? std::string(text, length) : "";
    result.changed = changed;
    result.error = error != nullptr ? error : "";
    std::free(text);
    std::free(error);
    return result;
}

TEST(DatabaseComponents, BothManagedBlocksAreRegenerated) {
    // The slot code already uses the component: the widget-variable check compiles the source
    // while the DATABASE declaration is still only temporary.
    const std::string source =
        "MODULE shop.slots\n"
        "EXPORT FUNCTION OnSave\n\n"
        "FUNCTION OnSave(sender, event, form)\n"
        "  orders.Execute('DELETE FROM t')\n"
        "  RETURN customerName\n"
        "ENDFUNC\n";
    std::vector<ov_form *> forms = {
        form(R"({"id": "customerName", "type": "TextBox"}, {"id": "orders", "type": "SQLite"})")};
    const updated first = update(forms, source);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.text.find("ZARNO-TEMP-DATABASE"), std::string::npos) << first.text;
    EXPECT_NE(first.text.find("PUBLIC customerName AS STRING\n"), std::string::npos) << first.text;
    const size_t widgets = first.text.find("&& <ZARNO-AUTO-WIDGET-VARIABLES-END>\n");
    const size_t databases = first.text.find(
        "\n\n&& <ZARNO-AUTO-DATABASE-COMPONENTS-BEGIN>\n"
        "&& Generated from Database components. Do not edit this block.\n"
        "PUBLIC orders AS DATABASE\n"
        "&& <ZARNO-AUTO-DATABASE-COMPONENTS-END>\n");
    ASSERT_NE(widgets, std::string::npos) << first.text;
    ASSERT_NE(databases, std::string::npos) << first.text;
    EXPECT_LT(widgets, databases);
    EXPECT_TRUE(first.text.ends_with("\n&& <ZARNO-AUTO-DATABASE-COMPONENTS-END>\n"));
    EXPECT_NE(first.text.find("ENDFUNC\n\n&& <ZARNO-AUTO-WIDGET-VARIABLES-BEGIN>"), std::string::npos);

    const updated second = update(forms, first.text);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(second.text, first.text);

    forms.push_back(form(R"({"id": "other", "type": "SQLite"})", "shop.other"));
    EXPECT_EQ(update(forms, source).error,
              "forms sharing one slots source must declare the same slots module");
    for (ov_form *f : forms) {
        ov_form_free(f);
    }
}

}  // namespace
