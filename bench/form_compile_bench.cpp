// The form compiler on a form of 10,000 controls: reading its JSON, loading it into the model,
// binding its events against a slots module, and building the resource image. Each step must
// stay linear in the form; the JSON step is what bench/run sets beside python3's json module
// on the same text, which `form_compile_bench --write-form PATH` writes out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "forms/form_json.h"
#include "forms/form_load.h"
#include "forms/form_resource_write.h"
#include "forms/form_slots.h"

namespace {

// The total that form_text counts towards. It covers the Window and the panels as well as the
// buttons and text boxes.
constexpr int kControls = 10000;

// The form text names this module in slotsModule and refers to both procedures by name, so a
// rename here has to be made in form_text too. The bodies are empty because the form is bound to
// them but they are not run.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnClick
EXPORT PROCEDURE OnText

PROCEDURE OnClick(sender, event, form)
ENDPROC

PROCEDURE OnText(sender, event, form)
ENDPROC
)";

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "form_compile_bench: %s\n", what);
    exit(1);
}

// A Window holding panels of ten controls each: buttons and text boxes with a few properties
// and one event apiece.
std::string form_text() {
    std::string text = R"({"formatVersion": 1, "name": "Big", "slotsModule": "app.slots",
 "id": "main", "type": "Window", "properties": {"title": "Big form"}, "children": [)";
    // Starts at 1 for the Window itself. A full panel then adds ten: itself and nine children. 999
    // full panels bring the count to 9,991, and the last panel, panel999, takes the remaining nine
    // as itself and eight children, ending at exactly 10,000.
    int made = 1;
    for (int panel = 0; made < kControls; ++panel) {
        text += panel == 0 ? "\n" : ",\n";
        text +=
            R"( {"id": "panel)" + std::to_string(panel) + R"(", "type": "Panel", "children": [)";
        ++made;
        // Both bounds matter: nine children fill a panel, and the total can run out in the middle
        // of one. The loop moves the total on too, so the number in each child's id is unique
        // across the form.
        for (int i = 0; i < 9 && made < kControls; ++i, ++made) {
            const std::string id = std::to_string(made);
            text += i == 0 ? "\n" : ",\n";
            // Even positions become buttons and odd ones text boxes, so a full panel holds five
            // buttons and four text boxes. The two write their event differently, one as a bare
            // slot name and one as an object with an optional flag, so both spellings are read.
            if (i % 2 == 0) {
                text +=
                    R"(  {"id": "button)" + id +
                    R"(", "type": "Button", "properties": {"text": "Press", "x": 4, "width": 80},)"
                    R"( "events": {"clicked": "OnClick"}})";
            } else {
                text +=
                    R"(  {"id": "input)" + id +
                    R"(", "type": "TextBox", "properties": {"placeholder": "Name", "maxLength": 40},)"
                    R"( "events": {"textChanged": {"slot": "OnText", "optional": true}}})";
            }
        }
        text += "]}";
    }
    text += "]}\n";
    return text;
}

// Builds the text on the first call and returns the same string from then on, so its data pointer
// stays valid for the whole run.
const std::string &text() {
    static const std::string made = form_text();
    return made;
}

// Parses and loads the shared text into a new form. The caller owns the result and must pass it to
// ov_form_free.
ov_form *load() {
    ov_form_error error;
    ov_form_error_init(&error);
    ov_form *form =
        ov_form_load_memory("big.zform", reinterpret_cast<const uint8_t *>(text().data()),
                            text().size(), nullptr, &error);
    if (form == nullptr) {
        die(error.message != nullptr ? error.message : "the form does not load");
    }
    ov_form_error_free(&error);
    return form;
}

void bind(ov_form *form) {
    ov_form_error error;
    ov_form_error_init(&error);
    // The size leaves out the literal's terminating NUL, which is not part of the source text.
    if (!ov_form_bind_slots_memory(form, "slots.zarno", kSlots, sizeof kSlots - 1, &error)) {
        die(error.message != nullptr ? error.message : "the slots do not bind");
    }
    ov_form_error_free(&error);
}

void BM_FormJsonRead(benchmark::State &state) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    for (auto _ : state) {
        ovf_json_value *root =
            ovf_json_parse("big.zform", reinterpret_cast<const uint8_t *>(text().data()),
                           text().size(), &limits, nullptr);
        // Freed inside the loop, so the time covers releasing the tree as well as building it.
        ovf_json_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_FormJsonRead)->Unit(benchmark::kMillisecond);

void BM_FormLoad(benchmark::State &state) {
    for (auto _ : state) {
        // Loading starts from the JSON text, so this figure includes the parsing that
        // BM_FormJsonRead times alone, plus the freeing of the form.
        ov_form_free(load());
    }
}
BENCHMARK(BM_FormLoad)->Unit(benchmark::kMillisecond);

void BM_FormBindSlots(benchmark::State &state) {
    ov_form *form = load();
    for (auto _ : state) {
        // One form is bound again on each round: the first round meets a freshly loaded form,
        // later rounds one that already has its slots bound.
        bind(form);
    }
    ov_form_free(form);
}
BENCHMARK(BM_FormBindSlots)->Unit(benchmark::kMillisecond);

void BM_FormBuildImage(benchmark::State &state) {
    ov_form *form = load();
    bind(form);
    for (auto _ : state) {
        uint8_t *image = nullptr;
        uint64_t size = 0;
        if (!zarno_forms_build_image(form, &image, &size, nullptr)) {
            die("the image cannot be built");
        }
        // Each round yields a new image that belongs to the caller. Without this call, memory
        // would grow with the number of iterations.
        free(image);
    }
    ov_form_free(form);
}
BENCHMARK(BM_FormBuildImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--write-form") == 0) {
        FILE *out = fopen(argv[2], "wb");
        // The tests run left to right, so a failed open skips the write. The result of fclose
        // counts because buffered bytes may reach the disk, and fail, only there. Binary mode
        // keeps the file byte for byte equal to the text that is benchmarked.
        if (out == nullptr || fwrite(text().data(), 1, text().size(), out) != text().size() ||
            fclose(out) != 0) {
            die("cannot write the form text");
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
