/*
 * Tests the provisioning panel's drawing and its connection form against a RecordingUi, which
 * records every drawn element as a Drawn entry (kind, text, style, value, depth) and can be primed
 * with clicks, edits, open sections and available height before a draw. The Panel helper assembles
 * VopaPanelInputs and draws them once through show_vopa_panel_content, so tests compare the exact
 * sequence of entries. The ConnectionPanel fixture draws the full panel through show_vopa_panel
 * over a test app, one frame per typed passphrase, and checks the app's error, status and
 * connection afterwards. The FieldText tests check that FieldBuffer zeroes bytes it no longer
 * holds and cuts long text only between UTF-8 characters.
 */
#include "pn/station/panels.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/draw_recorder.hpp"
#include "support/test_app.hpp"

namespace pn::station {
namespace {

using testing::Drawn;
using testing::entry;
using testing::entry_label;
using testing::entry_value;
using testing::RecordingUi;
using K = Drawn::Kind;

// Empty optionals, named so that a direct VopaPanelInputs call can state plainly that there is no
// error or outcome.
const std::optional<std::string> kNoError;
const std::optional<ProvisionReport> kNoOutcome;

// Builds a fixed report whose stage depends on success. The 42 and the stage come back in the
// outcome line, as in "Provisioning OK -- 42 APDUs" or "Provisioning FAILED at PAYLOAD_DELIVERY:
// ?".
ProvisionReport report(bool success) {
    ProvisionReport r;
    r.stage = success ? "POST_PERSONALIZATION" : "PAYLOAD_DELIVERY";
    r.uid = "04f364f29e7ee6";
    r.audit_json = "{\n  \"overall_result\": \"SUCCESS\",\n  \"fob_uid\": \"04f364f29e7ee6\"\n}";
    r.apdu_count = 42;
    r.success = success;
    return r;
}

// Defaults give a panel that is not connected, has no seed, status, error or outcome, and has its
// own empty step list; tests change only the fields they need.
struct Panel {
    bool connected = false;
    std::string seed_uuid;
    std::string status;
    std::optional<std::string> error;
    std::optional<ProvisionReport> outcome;
    // Shared and dereferenced with *steps, so a test can fill it through push_heading, begin_step
    // and the like before draw() reads it.
    SharedSteps steps = make_step_list();

    // Each call draws into a new recorder, so nothing recorded by an earlier draw leaks into the
    // comparison.
    RecordingUi draw() const {
        RecordingUi ui;
        show_vopa_panel_content(
            ui, VopaPanelInputs{connected, seed_uuid, status, error, outcome, *steps});
        return ui;
    }
};

// With nothing set, the panel draws exactly two entries: the connect hint and a 4-unit space; no
// step rows and no waiting message.
TEST(ProvisioningPanel, NotConnectedShowsTheHintAndTheSpaceOnly) {
    const Panel p;
    EXPECT_EQ(p.draw().drawn,
              (std::vector<Drawn>{entry_label("Enter config path and key passphrase to connect."),
                                  entry_value(K::Space, 4)}));
}

// The order is pinned: the error comes first in the error colour, then the status, two spaces (4
// then 8), and the waiting message, because no seed has arrived.
TEST(ProvisioningPanel, ConnectedWithErrorShowsErrorStatusAndWaitingMessage) {
    Panel p;
    p.connected = true;
    p.error = "HTTP 500: seeds refused";
    p.status = "Connecting to Corvane...";
    EXPECT_EQ(p.draw().drawn,
              (std::vector<Drawn>{
                  entry_label("HTTP 500: seeds refused", TextStyle{colours::kError, Font::Body}),
                  entry_label("Connecting to Corvane..."), entry_value(K::Space, 4),
                  entry_value(K::Space, 8), entry_label("Waiting for key fob...")}));
}

// With a seed present, the status is the only label: the hint goes once connected and the waiting
// message once a seed is held.
TEST(ProvisioningPanel, ConnectedWithSeedShowsStatusWithoutWaitingMessage) {
    Panel p;
    p.connected = true;
    p.seed_uuid = "6f1c0c1e-8d4b-4a55-9a3e-2b7f9c0d1e2f";
    p.status = "Connecting to Corvane... CONNECTED";
    EXPECT_EQ(p.draw().labels(), std::vector<std::string>{"Connecting to Corvane... CONNECTED"});
}

// Not connected, so the hint and space come first, followed by one row per step in push order.
// fail_step names a step that was never begun and still gets a row; a pending step shows its name
// with no suffix.
TEST(ProvisioningPanel, StepRowsByStatus) {
    Panel p;
    push_heading(*p.steps, "Read Key Fob ID");
    begin_step(*p.steps, "Connect");
    set_step_status(*p.steps, "Connect", StepStatus::done());
    begin_step(*p.steps, "Generate Container");
    fail_step(*p.steps, "Decrypt Container", "bad padding");
    push_failure(*p.steps, "decrypt: bad padding");
    set_step_status(*p.steps, "Later", StepStatus::pending());
    const auto ui = p.draw();

    // One step row is three entries: a Row marker, then a space and a label, both at depth 1.
    // Headings and the failure line use indent 0 and Font::Strong; steps use indent 16 and
    // Font::Body13. Failed entries set the style's third field to true.
    auto row = [](float indent, std::string text, TextStyle style) {
        return std::vector<Drawn>{entry(K::Row), entry_value(K::Space, indent, 1),
                                  entry_label(std::move(text), style, 1)};
    };
    std::vector<Drawn> expected = {entry_label("Enter config path and key passphrase to connect."),
                                   entry_value(K::Space, 4)};
    // Rows are appended in the order the steps were pushed, which is the order the panel must draw
    // them.
    for (auto rows :
         {row(0, "Read Key Fob ID", {colours::kPending, Font::Strong}),
          row(16, "Connect ... DONE", {colours::kDone, Font::Body13}),
          row(16, "Generate Container ... IN PROGRESS", {colours::kInProgress, Font::Body13}),
          row(16, "Decrypt Container ... FAILED: bad padding",
              {colours::kFailed, Font::Body, true}),
          row(0, "FAILURE: decrypt: bad padding", {colours::kFailed, Font::Strong, true}),
          row(16, "Later", {colours::kPending, Font::Body13})}) {
        expected.insert(expected.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(ui.drawn, expected);
}

// Connected with a seed and an empty status, so neither a status label nor the waiting message
// appears. Each grid pair is a plain label, a mono value and an EndRow, all at depth 1. The audit
// section is left closed, so only its heading entry follows the grid.
TEST(ProvisioningPanel, SuccessfulOutcomeWithGridAndClosedAuditSection) {
    Panel p;
    p.connected = true;
    p.seed_uuid = "u";
    p.outcome = report(true);
    p.outcome->desn = "DESN-1";
    p.outcome->spid = "SPID-1";
    p.outcome->power_saving = "enabled (0x0000 → 0x0002)";
    const auto ui = p.draw();
    // No colour in the style, so values keep the default text colour and only the font changes.
    const TextStyle mono{std::nullopt, Font::Mono};
    Drawn grid = entry_value(K::Grid, 2);
    grid.text = "fob_data_grid";
    grid.hint = "10x4";
    Drawn section = entry(K::Collapsing, "Audit record (JSON)");
    const std::vector<Drawn> expected = {
        entry_value(K::Space, 4),
        entry_value(K::Space, 4),
        entry_label("Provisioning OK -- 42 APDUs", {colours::kOutcomeOk, Font::Body}),
        grid,
        entry_label("UID:", {}, 1),
        entry_label("04f364f29e7ee6", mono, 1),
        entry(K::EndRow, {}, 1),
        entry_label("DESN:", {}, 1),
        entry_label("DESN-1", mono, 1),
        entry(K::EndRow, {}, 1),
        entry_label("SPID:", {}, 1),
        entry_label("SPID-1", mono, 1),
        entry(K::EndRow, {}, 1),
        entry_label("Power saving:", {}, 1),
        entry_label("enabled (0x0000 → 0x0002)", mono, 1),
        entry(K::EndRow, {}, 1),
        section,
    };
    EXPECT_EQ(ui.drawn, expected);
}

// A failed outcome with no error text ends its line in "?". It also drops the fob data grid and
// suppresses the waiting message, even though no seed is held.
TEST(ProvisioningPanel, FailedOutcomeWithoutErrorOrFobDataShowsQuestionMarkAndNoGrid) {
    Panel p;
    p.connected = true;
    p.outcome = report(false);
    const auto ui = p.draw();
    const auto* line = ui.find_label("Provisioning FAILED at PAYLOAD_DELIVERY: ?");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->style.colour, colours::kOutcomeFailed);
    EXPECT_EQ(ui.find(K::Grid, "fob_data_grid"), nullptr);
    EXPECT_EQ(ui.find_label("UID:"), nullptr);
    EXPECT_EQ(ui.find_label("Waiting for key fob..."), nullptr);  // an outcome is shown
}

// Only power_saving is added to the report, so the depth-1 labels are the UID row, which is always
// present, and the power-saving row; DESN and SPID rows stay out.
TEST(ProvisioningPanel, OnlyPowerSavingGivesUidAndPowerSavingRows) {
    Panel p;
    p.outcome = report(true);
    p.outcome->power_saving = "already enabled (0x0002)";
    const auto ui = p.draw();
    std::vector<std::string> grid_labels;
    for (const auto& d : ui.drawn) {
        if (d.kind == K::Label && d.depth == 1) {
            grid_labels.push_back(d.text);
        }
    }
    EXPECT_EQ(grid_labels, (std::vector<std::string>{"UID:", "04f364f29e7ee6",
                                                     "Power saving:", "already enabled (0x0002)"}));
}

// The section is opened and the Copy click queued before drawing, so the recorder answers them
// during that single draw. The copied list must hold the audit JSON once and nothing else.
TEST(ProvisioningPanel, CopyPutsExactlyTheAuditJsonOnTheClipboard) {
    Panel p;
    p.outcome = report(true);
    RecordingUi ui;
    ui.open_section(std::string(kAuditHeading));
    ui.click("Copy");
    // Called directly rather than through p.draw(), because draw() would use a new recorder
    // without the open section and the queued click.
    show_vopa_panel_content(ui, VopaPanelInputs{false, "", "", kNoError, p.outcome, *p.steps});
    ASSERT_EQ(ui.copied, std::vector<std::string>{p.outcome->audit_json});
    const auto* json = ui.find_label(p.outcome->audit_json);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->style.font, Font::Mono11);
    const auto* area = ui.find(K::ScrollArea, "audit_json_scroll");
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->value, 180);
}

// ---- the connection panel without a key service ----

class ConnectionPanel : public ::testing::Test {
  protected:
    // The work folder is named from the process id and the test name, so concurrent test processes
    // and separate tests never share files.
    void SetUp() override {
        t_ = testing::make_test_app();
        dir_ = std::filesystem::temp_directory_path() /
               ("pn-panel-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // remove_all also removes the FIFO that one test creates inside the folder.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    StationApp& app() { return *t_->app; }
    // One frame in which the operator typed `passphrase`.
    void type(const std::string& passphrase) {
        // Starts a new frame on the shared recorder, then queues the edit so that show_vopa_panel
        // sees the passphrase field change in that frame; a connect attempt follows only from such
        // a change.
        ui_.reset_frame();
        ui_.edit(std::string(kPassphraseFieldId), passphrase);
        show_vopa_panel(ui_, app());
    }
    std::unique_ptr<testing::TestApp> t_;
    RecordingUi ui_;
    std::filesystem::path dir_;
};

// The scroll area takes the height offered by the recorder (333 here). The config field is
// unmasked and the passphrase field masked, with 400 as its recorded value.
TEST_F(ConnectionPanel, RowsFieldsAndScrollArea) {
    ui_.available = 333;
    show_vopa_panel(ui_, app());
    const auto* config = ui_.find(K::TextField, std::string(kConfigFieldId));
    const auto* pass = ui_.find(K::TextField, std::string(kPassphraseFieldId));
    ASSERT_NE(config, nullptr);
    ASSERT_NE(pass, nullptr);
    EXPECT_FALSE(config->flag);
    EXPECT_EQ(config->hint, "path to vopa-config.toml");
    EXPECT_TRUE(pass->flag);  // masked
    EXPECT_EQ(pass->hint, "enter passphrase to connect");
    EXPECT_EQ(pass->value, 400);
    EXPECT_NE(ui_.find(K::Button, "Browse..."), nullptr);
    const auto* area = ui_.find(K::ScrollArea, "vopa_panel_scroll");
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->value, 333);
    EXPECT_EQ(ui_.labels()[0], "Config:");
    EXPECT_EQ(ui_.labels()[1], "Key passphrase:");
}

// A path of only blanks and a tab counts as empty: two keystrokes leave status and error
// untouched.
TEST_F(ConnectionPanel, BlankPathNeverTriggersTheAction) {
    app().config_path.assign("   \t ");
    app().status = "before";
    type("s");
    type("se");
    EXPECT_EQ(app().status, "before");
    EXPECT_FALSE(app().error.has_value());
}

// A read failure sets an error of the form "Config parse error: read <path>: <reason>", leaves the
// previous status, and makes no connection.
TEST_F(ConnectionPanel, MissingFileGivesReadErrorAndKeepsStatus) {
    const std::string path = (dir_ / "nothing.toml").string();
    app().config_path.assign(path);
    app().status = "VOPA Provisioning OK";
    type("x");
#ifdef _WIN32
    // The system's own text for a missing file, which differs by Windows language.
    ASSERT_TRUE(app().error.has_value());
    // Only the prefix is checked on Windows, because the reason text depends on the system
    // language.
    EXPECT_TRUE(app().error->starts_with("Config parse error: read " + path + ": "))
        << *app().error;
#else
    EXPECT_EQ(app().error, "Config parse error: read " + path + ": No such file or directory");
#endif
    EXPECT_EQ(app().status, "VOPA Provisioning OK");
    EXPECT_FALSE(app().connection.has_value());
    // Not connected: the next edit tries again.
    app().error.reset();
    type("xy");
    EXPECT_TRUE(app().error.has_value());
}

// The file exists but a key has no value, so a parse error rather than a read error proves that
// the surrounding blanks were trimmed before the file was opened.
TEST_F(ConnectionPanel, PathWithBlanksAroundIsReadWithoutThem) {
    const auto path = dir_ / "vopa-config.toml";
    std::ofstream(path) << "iam_base_url = \n";
    app().config_path.assign("  " + path.string() + " \t");
    type("x");
    ASSERT_TRUE(app().error.has_value());
    EXPECT_TRUE(app().error->starts_with("Config parse error: TOML parse: ")) << *app().error;
}

// Naming a folder fails at the read step with the system's reason.
TEST_F(ConnectionPanel, DirectoryAsPathGivesReadError) {
    app().config_path.assign(dir_.string());
    type("x");
#ifdef _WIN32
    // The system's own text for a directory, which differs by Windows language.
    ASSERT_TRUE(app().error.has_value());
    EXPECT_TRUE(app().error->starts_with("Config parse error: read " + dir_.string() + ": "))
        << *app().error;
#else
    EXPECT_EQ(app().error, "Config parse error: read " + dir_.string() + ": Is a directory");
#endif
}

#ifndef _WIN32  // devices and FIFOs by path are POSIX
TEST_F(ConnectionPanel, DeviceOrPipeAsPathFailsTheKeystrokeAtOnce) {
    // A device or a FIFO without a writer named as the configuration: each keystroke's connect
    // attempt returns at once with the reason, and the next keystroke tries again.
    const auto fifo = dir_ / "fifo";
    // Created with no writer attached, so opening it for reading would block; the test shows the
    // panel refuses it before that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each round clears the error and types text built from the path, so every keystroke is a real
    // change that triggers an attempt.
    for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
        app().config_path.assign(path);
        app().error.reset();
        type("x" + path);
        EXPECT_EQ(app().error, "Config parse error: read " + path + ": not a regular file");
        EXPECT_FALSE(app().connection.has_value());
    }
}
#endif

// The first draw queues no edit; typing the text the app already holds counts as no change, so the
// missing file is never read and no error appears.
TEST_F(ConnectionPanel, UnchangedPassphraseDoesNotConnect) {
    app().config_path.assign((dir_ / "nothing.toml").string());
    app().passphrase.assign("typed before");
    show_vopa_panel(ui_, app());
    type("typed before");  // same text: no change reported
    EXPECT_FALSE(app().error.has_value());
}

// The first dialog returns no answer, which counts as cancelled and keeps the path. Once an answer
// is set, it replaces the path as given, blanks included.
TEST_F(ConnectionPanel, BrowseCancelledKeepsPathChosenReplacesIt) {
    app().config_path.assign("data/vopa-config.toml");
    ui_.click("Browse...");
    show_vopa_panel(ui_, app());
    EXPECT_EQ(t_->dialog_calls, 1);
    EXPECT_EQ(app().config_path.view(), "data/vopa-config.toml");

    t_->dialog_answer = "/line 3/station/vopa-config.toml";
    ui_.reset_frame();
    ui_.click("Browse...");
    show_vopa_panel(ui_, app());
    EXPECT_EQ(app().config_path.view(), "/line 3/station/vopa-config.toml");
}

}  // namespace
}  // namespace pn::station

namespace pn::station {
namespace {

// The raw pointer is taken once and read again after wipe(), which relies on the buffer's storage
// staying in place across assign and wipe. Every byte past the new text, up to capacity, must be
// zero.
TEST(FieldText, ReplacingOrWipingLeavesNoOldByteBehind) {
    FieldBuffer field(16, "a secret phrase");
    field.assign("ab");
    EXPECT_EQ(field.view(), "ab");
    const char* raw = field.data();
    for (std::size_t i = 2; i < field.capacity(); ++i) {
        EXPECT_EQ(raw[i], '\0') << i;
    }
    field.wipe();
    EXPECT_TRUE(field.empty());
    for (std::size_t i = 0; i < field.capacity(); ++i) {
        EXPECT_EQ(raw[i], '\0') << i;
    }
}

// The capacity of 6 includes the terminating NUL, leaving 5 bytes for text. "abcd" takes 4 bytes
// and é takes 2 more, so é would be split; the whole character is dropped and the text is cut to 4
// bytes.
TEST(FieldText, TooLongTextIsCutAtACharacterBoundary) {
    FieldBuffer field(6, "abcd\xc3\xa9");  // "abcdé": 6 bytes do not fit with the NUL
    EXPECT_EQ(field.view(), "abcd");
    EXPECT_EQ(field.capacity(), 6U);
}

}  // namespace
}  // namespace pn::station
