// The window as a view: what it renders of the session's state, its layout, its keyboard, its
// dialogs and its close. The state is staged through the session, as an import reports it.

#include "desktop/import_window.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QHelpEvent>
#include <QMessageBox>
#include <QPainter>
#include <QToolTip>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "desktop/branding.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop_support.h"
#include "session/session_texts.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

// The id doubles as the folder name under the data root, so it has to match the recordings path
// that the fixture builds. The display name turns up again in the approval dialog's text.
const SiteProfile PROFILE{"site_tokyo", "東京", std::string(DEFAULT_API_ORIGIN)};

// A window that owns no workspace and restores no session: its settings and data live in a
// temporary folder. An importer of its own keeps the automatic E2 detection off; its approval
// waits for the test's go-ahead.
class WindowTest : public ::testing::Test {
protected:
    // Declared before the window, so it is destroyed after it and the folder outlasts whatever
    // still uses it.
    test::TempDir dir;
    // Shared with the approver, which holds its own copy of the pointer. Setting it lets a waiting
    // upload go on to its refusal.
    std::shared_ptr<CancelEvent> ask = std::make_shared<CancelEvent>();
    std::unique_ptr<ImportWindow> window;
    fs::path recordings;

    // The sign-in is saved before the window is built, yet the window still starts signed out, as
    // the first test checks. Tests that need a site call sign_in(), which applies the profile
    // directly to the session.
    void SetUp() override {
        recordings = dir / "data" / "site_tokyo" / "recordings";
        test::save_sign_in(dir / "settings");
        window = std::make_unique<ImportWindow>(SessionOptions{
            .profile_path = dir / "settings" / "site.json",
            .data_root = dir / "data",
            .importer = [](const SyncOptions&) { return SyncSummary{}; },
            .approver = [ask = ask](const fs::path&, const KestrovaGateway&, const CancelEvent*,
                                    const ConfirmApproval&) -> std::string {
                // The approver ignores the cancel event it is handed and waits only for the test's
                // own one. An upload therefore stays in progress until a test sets it, and then
                // ends as not approved, so no upload in this fixture succeeds.
                ask->wait_for(60s);
                throw ImportFailure(ApprovalFailure::not_approved);
            },
        });
        window->show();
    }
    void TearDown() override {
        // The order matters: the approver is released first, then the upload is given time to end,
        // and only then is the window destroyed. Without the release the approver could hold the
        // upload for up to 60 seconds.
        ask->set();
        ASSERT_TRUE(test::wait_until([&] { return !session().upload_running(); }));
        window.reset();
    }

    Session& session() { return window->session(); }
    const ImportWindow::Widgets& ui() const { return window->ui(); }
    void sign_in() { session().set_profile(PROFILE); }

    // An ASSERT inside a helper returns from the helper only. A failed report is recorded as a
    // fatal failure, but the calling test still runs on.
    void report(const std::vector<ClipProgress>& progresses) { ASSERT_TRUE(test::report_progress(session(), progresses)); }
    void report_drive_check(const std::string& error) { ASSERT_TRUE(test::report_drive_check(session(), error)); }
    ClipProgress recording(int n, ClipState state = ClipState::ready) { return test::reported_recording(recordings, n, state); }
    // Carries no path, so the session has no recording folder to show for it and lists it as a
    // problem entry, after the recordings.
    static ClipProgress problem(const std::string& name, ClipState state, const std::string& error = "") {
        return ClipProgress{.name = name, .state = state, .error = error};
    }

    RecordingListItem* item(int row) const { return ui().recording_list->topLevelItem(row); }
    int current_row() const { return ui().recording_list->currentRow(); }
    // A hidden label keeps its text, so the text alone could be a message that is no longer shown.
    // An empty string here means that no status is visible.
    QString status() const { return ui().status_label->isHidden() ? QString() : ui().status_label->text(); }
};

}  // namespace

TEST_F(WindowTest, SignedOutWindowAsksToSignInAndPretendsNothing) {
    EXPECT_EQ(window->windowTitle(), APP_NAME);
    EXPECT_EQ(status(), MSG_SIGN_IN_PROMPT);
    EXPECT_FALSE(session().workspace());
    EXPECT_FALSE(session().restores_at_start());
    EXPECT_FALSE(session().auto_detect_e2());
    EXPECT_EQ(session().screen_state().phase, Phase::SIGNED_OUT);
    EXPECT_FALSE(ui().connect_button->isEnabled());
    EXPECT_FALSE(ui().upload_button->isEnabled());
    EXPECT_EQ(ui().upload_button->toolTip(), "画面上部の「SMSでログイン」からログインしてください。");
    EXPECT_FALSE(ui().discard_button->isEnabled());
    EXPECT_FALSE(ui().drive_button->isEnabled());
    // The site control is the way to sign in, so it stays enabled while the actions that need a
    // site are disabled.
    EXPECT_TRUE(ui().site_label->isEnabled());
    EXPECT_EQ(ui().site_label->text(), "SMSでログイン");
    EXPECT_EQ(ui().recording_title->text(), "録画を選んでください");
    EXPECT_EQ(ui().review_guide->text(), REVIEW_GUIDE);
    EXPECT_TRUE(ui().cancel_upload_button->isHidden());
}

TEST_F(WindowTest, MinimumSizeAndPaneWidths) {
    EXPECT_EQ(window->minimumSize(), QSize(840, 560));
    EXPECT_EQ(window->size(), QSize(1180, 680));
    for (const QSize size : {QSize(840, 560), QSize(1180, 680), QSize(1600, 900)}) {
        window->resize(size);
        QCoreApplication::processEvents();
        // The two values give the sizes {0, 10000} and {10000, 0}, which push the splitter handle
        // as far as it goes to either side. The minimum widths of the panes have to stop it.
        for (int handle_to : {0, 10000}) {
            ui().splitter->setSizes({handle_to, 10000 - handle_to});
            QCoreApplication::processEvents();
            // At the smallest window the two limits use up the full width: 240 + 600 = 840.
            EXPECT_GE(ui().recording_rail->width(), 240) << size.width();
            EXPECT_GE(ui().review_pane->width(), 600) << size.width();
        }
    }
    // A request below the minimum is raised to it in both directions, so 100 x 100 becomes 840 x
    // 560.
    window->resize(100, 100);
    EXPECT_EQ(window->size(), QSize(840, 560));
}

TEST_F(WindowTest, CardsFitTheRailAtEverySize) {
    sign_in();
    // Enough entries for a vertical scroll bar at every size.
    std::vector<ClipProgress> all = {recording(1), recording(2, ClipState::error),
                                     problem("rec-20240515T003000.000Z", ClipState::verifying),
                                     problem("20240515_093000", ClipState::cleanup_pending, "端末が応答しません。"),
                                     problem("20240516_093000", ClipState::error, "録画を読み込めません。")};
    // Adds 17 recordings to the five entries above, 22 in total.
    for (int n = 3; n < 20; ++n) all.push_back(recording(n));
    report(all);
    RecordingList* list = ui().recording_list;
    // Wide first: a narrower rail must not keep the cards of a wider one.
    for (const QSize size : {QSize(1920, 1080), QSize(1180, 680), QSize(900, 600), QSize(840, 560), QSize(1180, 680)}) {
        window->resize(size);
        for (const bool narrowest : {false, true}) {
            // The first pair squeezes the rail to its minimum width; the second asks for 260 of
            // 1180, which the splitter scales to the room it has.
            ui().splitter->setSizes(narrowest ? QList<int>{0, 10000} : QList<int>{260, 920});
            QCoreApplication::processEvents();
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (narrowest ? " narrowest" : ""));
            // A maximum of 0 means there is nothing to scroll sideways. The loop below then checks
            // each card by itself: QRect's right is inclusive, so the last column allowed is the
            // viewport's width less one.
            EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
            for (int row = 0; row < list->topLevelItemCount(); ++row)
                EXPECT_LE(list->visualItemRect(item(row)).right(), list->viewport()->width() - 1) << row;
        }
    }
}

TEST_F(WindowTest, ControlsStayPutWhileStatusLinesComeAndGo) {
    sign_in();
    report({recording(1), recording(2)});
    report_drive_check("");
    ui().recording_list->setCurrentRow(1);
    const std::vector<QWidget*> controls = {ui().upload_button, ui().discard_button, ui().previous_button,
                                            ui().next_button, ui().recording_list};
    // Gives position and size of each control as text, in window coordinates, with the object name
    // in front, so that a failed comparison names the control that moved. Events are processed
    // first because layout changes are applied through the event loop.
    auto places = [&] {
        QCoreApplication::processEvents();
        std::vector<std::string> found;
        for (QWidget* control : controls) {
            const QPoint at = control->mapTo(window.get(), QPoint());
            found.push_back(control->objectName().toStdString() + " " + std::to_string(at.x()) + "," +
                            std::to_string(at.y()) + " " + std::to_string(control->width()) + "x" +
                            std::to_string(control->height()));
        }
        return found;
    };
    // The reference is taken with an empty status line, and the later states are compared with it.
    session().show_status("");
    const auto idle = places();
    session().show_status("端末を確認しています。");
    EXPECT_EQ(places(), idle) << "status line shown";
    // The upload shows its line, its bar and its cancel button, and a status of its own.
    ui().upload_button->click();
    ASSERT_FALSE(ui().upload_status_label->isHidden());
    ASSERT_FALSE(ui().cancel_upload_button->isHidden());
    EXPECT_EQ(places(), idle) << "uploading";
    ui().cancel_upload_button->click();
    // The cancel click alone does not wake this fixture's approver, so it is released here to let
    // the upload end.
    ask->set();
    ASSERT_TRUE(test::wait_until([&] { return !session().upload_running(); }));
    EXPECT_EQ(places(), idle) << "upload ended";

    // The site name keeps its place whatever the connection indicator says.
    auto site_x = [&] {
        QCoreApplication::processEvents();
        return ui().site_label->mapTo(window.get(), ui().site_label->rect().center()).x();
    };
    // The indicator's text differs between the states that follow (確認中, 接続済み, 未接続), so a layout
    // that let its width push the neighbour would move the site label's centre.
    const int first = site_x();
    for (const ConnectionStatus status :
         {ConnectionStatus::checking, ConnectionStatus::connected, ConnectionStatus::disconnected}) {
        ui().connection->show_status(status);
        EXPECT_EQ(site_x(), first) << static_cast<int>(status);
    }
}

TEST_F(WindowTest, EveryControlHasAnAccessibleNameAndDescription) {
    // An ASSERT in this lambda leaves the lambda, not the test. The state's name is put into the
    // trace because the same checks run twice.
    auto check_all = [&](const char* state) {
        SCOPED_TRACE(state);
        QCoreApplication::processEvents();
        int checked = 0;
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            // Scroll bars belong to their view.
            if ((!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QAbstractSlider*>(widget) &&
                 !qobject_cast<QAbstractItemView*>(widget)) ||
                qobject_cast<QScrollBar*>(widget))
                continue;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            ASSERT_TRUE(accessible);
            // Class, object name and tool tip together identify a control whose accessible name is
            // the very thing that is missing.
            const std::string what = widget->metaObject()->className() + std::string(" ") +
                                     widget->objectName().toStdString() + " " + widget->toolTip().toStdString();
            EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << what;
            EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty()) << what;
            ++checked;
        }
        // Guards the filter above: if it matched nothing, the loop would pass without having
        // checked a control.
        EXPECT_GE(checked, 10);
    };
    check_all("signed out");
    sign_in();
    report({recording(1), problem("20240516_093000", ClipState::error, "録画を読み込めません。")});
    check_all("signed in");
    // The list says what each card shows, its chip included, and the card's tip.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(ui().recording_list);
    // The list exposes one accessible child for each card, in row order, so child and item can be
    // compared by the same index.
    ASSERT_EQ(list->childCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const QString name = list->child(row)->text(QAccessible::Name);
        EXPECT_TRUE(name.contains(item(row)->data(CHIP_ROLE).toString())) << name.toStdString();
        EXPECT_EQ(list->child(row)->text(QAccessible::Description), item(row)->toolTip());
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ui().discard_button)->text(QAccessible::Name), "この録画を削除");
}

TEST_F(WindowTest, DisabledMenuEntriesLookDisabled) {
    sign_in();  // nothing selected: the folder entry is disabled, the Drive entry is not
    ASSERT_FALSE(ui().folder_button->isEnabled());
    ASSERT_TRUE(ui().drive_button->isEnabled());
    // The darkest pixel of an entry's text: the disabled one must be clearly lighter.
    int disabled_ink = -1, enabled_ink = -1;
    // The click further down opens the menu and does not return until the menu closes. The
    // inspection is therefore queued beforehand, runs while the menu is open, and closes it at the
    // end.
    QTimer::singleShot(50, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        const QImage image = menu->grab().toImage();
        auto darkest = [&](QAction* action) {
            const QRect area = menu->actionGeometry(action);
            // Starts at white, and each darker pixel lowers it. qGray runs from 0 for black to 255
            // for white, so the result belongs to the text and not to the lighter background
            // around it.
            int value = 255;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) value = std::min(value, qGray(image.pixel(x, y)));
            return value;
        };
        disabled_ink = darkest(ui().folder_button);
        enabled_ink = darkest(ui().drive_button);
        menu->close();
    });
    ui().site_label->click();
    EXPECT_LT(enabled_ink, 80);
    // Both values start at -1, so an inspection that did not run fails here: -1 is not greater
    // than -1 + 60.
    EXPECT_GT(disabled_ink, enabled_ink + 60);
}

TEST_F(WindowTest, ACutDetailLineIsShownWholeInTheCardsTip) {
    sign_in();
    report({problem("20240515_093000", ClipState::cleanup_pending, "端末が応答しません。"), recording(1)});
    RecordingList* list = ui().recording_list;
    // The precondition for the cut: the longer detail line is only shortened when the card is
    // narrow enough.
    ASSERT_LT(list->viewport()->width(), 260);  // the rail at its first width
    // Sends the tool tip event straight to the viewport at the card's centre, so the test need not
    // hover and wait. The tip is hidden after reading, which keeps its text from being taken for
    // that of the next card.
    auto tip_of = [&](int row) {
        const QPoint at = list->visualItemRect(item(row)).center();
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &help);
        const QString text = QToolTip::text();
        QToolTip::hideText();
        return text;
    };
    const QString cut = tip_of(1);  // recordings come first
    EXPECT_TRUE(cut.contains("端末から自動削除できませんでした")) << cut.toStdString();
    // Both parts must be there: the whole detail line from the card and the entry's own tip.
    EXPECT_TRUE(cut.contains("端末を接続すると原本の自動削除を再試行します。")) << cut.toStdString();
    // A detail line that fits adds nothing to the tip.
    EXPECT_EQ(tip_of(0), plain_tool_tip(item(0)->toolTip()));
}

TEST_F(WindowTest, EveryFocusableControlShowsItsFocus) {
    sign_in();
    // The recording has to be playable because the timeline is enabled only once the preview has
    // loaded it, and a disabled timeline could not be tried as the state leaves it.
    const fs::path path = test::write_playable_recording(recordings, test::unit_id_for("site_tokyo", 1),
                                                         "2026-09-10T09:00:00.000+09:00");
    report({ClipProgress{.name = test::unit_id_for("site_tokyo", 1), .path = path, .state = ClipState::ready,
                         .unit_id = test::unit_id_for("site_tokyo", 1)},
            recording(2)});
    report_drive_check("");
    // The row is looked up by path, so the test does not depend on how the two recordings are
    // sorted.
    for (int row = 0; row < ui().recording_list->topLevelItemCount(); ++row)
        if (item(row)->data(PATH_ROLE).toString().toStdString() == path.string()) ui().recording_list->setCurrentRow(row);
    ASSERT_TRUE(test::wait_until([&] { return ui().preview->timeline->isEnabled(); }));
    window->activateWindow();
    // Qt gives a widget the focus only while its window is active, so the hasFocus() checks below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Pixels of the ring's colour along the widget's top and bottom edges (for the list: on
    // the current card), without and with focus.
    auto ring_pixels = [&](QWidget* widget, QRgb colour, bool whole) {
        QCoreApplication::processEvents();
        const QImage image = widget->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            if (!whole && y > 2 && y < image.height() - 3) continue;
            for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
        }
        return count;
    };
    struct Case {
        QWidget* widget;
        QRgb colour;
        bool whole;
    };
    const Case cases[] = {
        {ui().site_label, qRgb(0x19, 0x19, 0x19), false},      {ui().connect_button, qRgb(0x19, 0x19, 0x19), false},
        {ui().previous_button, qRgb(0x19, 0x19, 0x19), false}, {ui().next_button, qRgb(0x19, 0x19, 0x19), false},
        {ui().discard_button, qRgb(0x19, 0x19, 0x19), false},  {ui().upload_button, qRgb(0x19, 0x19, 0x19), false},
        {ui().preview->play_button, qRgb(0xe2, 0xea, 0xd6), false},
        {ui().preview->timeline, qRgb(0xe2, 0xea, 0xd6), false},
        {ui().recording_list->viewport(), qRgb(0x19, 0x19, 0x19), true},
    };
    for (const Case& c : cases) {
        // The list takes the focus, but its cards are drawn on the viewport, so the pixels are
        // counted there.
        QWidget* focused = c.widget == ui().recording_list->viewport() ? ui().recording_list : c.widget;
        SCOPED_TRACE(focused->metaObject()->className() + (" " + focused->objectName().toStdString()));
        // Only the look is tried: a control that this state disables is enabled for it.
        const bool enabled = focused->isEnabled();
        focused->setEnabled(true);
        ui().count_label->setFocus();  // a label takes no focus: nothing has it
        window->setFocus();
        // The count without focus is the baseline, because a control may already hold pixels of
        // the ring's colour, such as its text.
        const int without = ring_pixels(c.widget, c.colour, c.whole);
        // The reason given is the Tab key, so the control is tried as a keyboard user reaches it.
        focused->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focused->hasFocus());
        const int with = ring_pixels(c.widget, c.colour, c.whole);
        // The gain must exceed half the widget's width: a button 100 pixels wide needs more than
        // 50 extra pixels, which a full line along one edge gives.
        EXPECT_GT(with, without + c.widget->width() / 2) << without << " " << with;
        focused->setEnabled(enabled);
    }
}

TEST_F(WindowTest, ConnectionIndicatorStates) {
    ConnectionIndicator* indicator = ui().connection;
    // Until the first change it shows only the text, without icon or a background of its own.
    EXPECT_EQ(indicator->text_label()->text(), "未接続");
    EXPECT_TRUE(indicator->icon_label()->pixmap().isNull());
    EXPECT_TRUE(indicator->styleSheet().isEmpty());

    struct Case {
        ConnectionStatus state;
        QString text, colour, background;
    };
    const std::vector<Case> cases = {
        {ConnectionStatus::connected, "接続済み", "#27613f", "#e7f3df"},
        {ConnectionStatus::checking, "確認中", "#78591c", "#fff2d6"},
        {ConnectionStatus::disconnected, "未接続", "#6d6d68", "#f1f1ef"},
        {ConnectionStatus::unknown, "未接続", "#6d6d68", "#f1f1ef"},  // any other state
    };
    QString disconnected_style;
    for (const auto& c : cases) {
        indicator->show_status(c.state);
        EXPECT_EQ(indicator->text_label()->text(), c.text);
        // The device independent size is the pixel size divided by the pixel ratio, so 16 x 16
        // also holds on a scaled screen.
        EXPECT_EQ(indicator->icon_label()->pixmap().deviceIndependentSize(), QSizeF(16, 16));
        const QString style = indicator->styleSheet();
        EXPECT_TRUE(style.contains("background: " + c.background)) << style.toStdString();
        EXPECT_TRUE(style.contains("color: " + c.colour));
        EXPECT_TRUE(style.contains("border-radius: 12px"));
        if (c.state == ConnectionStatus::disconnected) disconnected_style = style;
        // Relies on the order of the table: the disconnected case comes before the unknown one, so
        // its style has been stored by the time it is compared.
        if (c.state == ConnectionStatus::unknown) {
            EXPECT_EQ(style, disconnected_style);
        }
    }
    // The window shows what the session says: applying a site forgets the device.
    sign_in();
    EXPECT_EQ(indicator->text_label()->text(), "未接続");
    EXPECT_EQ(indicator->styleSheet(), disconnected_style);
}

TEST_F(WindowTest, RebuildKeepsSelectionAndScrollPosition) {
    sign_in();
    std::vector<ClipProgress> all;
    for (int n = 0; n < 30; ++n) all.push_back(recording(n));
    report(all);
    ASSERT_EQ(ui().recording_list->topLevelItemCount(), 30);
    EXPECT_EQ(current_row(), 0);  // the first selectable entry

    ui().recording_list->setCurrentRow(17);
    const auto selected = session().selected_recording();
    ASSERT_TRUE(selected);
    auto* bar = ui().recording_list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The middle of the range is chosen so that both a jump to the top and a jump to the end would
    // be noticed.
    bar->setValue(bar->maximum() / 2);
    const int scroll = bar->value();
    session().refresh_recordings(true);
    // The selection is compared by path and not by row, since a rebuild creates the entries anew.
    EXPECT_EQ(session().selected_recording()->path, selected->path);
    EXPECT_EQ(bar->value(), scroll);
    EXPECT_EQ(ui().recording_title->text(), recording_time_label(QString::fromStdString(selected->created_text)));

    // The selected entry is gone (Drive holds it): the first selectable one is selected.
    report({ClipProgress{.name = selected->unit_id, .state = ClipState::drive_saved, .unit_id = selected->unit_id}});
    // One of the 30 recordings has left the list, and the selection falls back to row 0 and not to
    // the neighbour of row 17.
    EXPECT_EQ(ui().recording_list->topLevelItemCount(), 29);
    EXPECT_EQ(current_row(), 0);

    // A problem entry stays selected by name.
    report({problem("rec-20240515T003000.000Z", ClipState::incomplete)});
    // Problem entries are listed after the recordings, so the one just reported is in the last
    // row.
    const int problem_row = ui().recording_list->topLevelItemCount() - 1;
    ui().recording_list->setCurrentRow(problem_row);
    ASSERT_TRUE(session().selected_problem());
    session().refresh_recordings(true);
    EXPECT_EQ(current_row(), problem_row);
    EXPECT_EQ(ui().review_title->text(), "端末を再確認してください");
    EXPECT_EQ(ui().preview->empty->text(), "この録画は取り込みできていません。\n端末を再確認してください。");
    EXPECT_EQ(ui().review_guide->text(), "録画の状態を確認できませんでした。");

    // Nothing left to select.
    std::vector<ClipProgress> saved;
    // Marks each name the session knows as saved in Drive, a state that is not listed. The reports
    // are gathered first and sent together, so the loop over the session's states has ended before
    // the session receives them.
    for (const auto& [name, progress] : session().progress_states())
        saved.push_back(ClipProgress{.name = name, .state = ClipState::drive_saved});
    report(saved);
    EXPECT_EQ(ui().recording_list->topLevelItemCount(), 0);
    EXPECT_EQ(ui().recording_title->text(), "録画を選んでください");
    EXPECT_EQ(ui().preview->empty->text(), PREVIEW_EMPTY_TEXT);
}

TEST_F(WindowTest, EntriesTheirTextsAndChips) {
    sign_in();
    const ClipProgress ready = recording(1);
    const ClipProgress blocked = recording(2, ClipState::error);
    // A plain file where a recording folder is expected. The entry reported with this path as
    // ready cannot be read as a recording and ends up last in the list, as a problem.
    test::write_file(recordings / "unreadable", "x");
    report({ready, blocked, problem("rec-20240515T003000.000Z", ClipState::verifying),
            problem("20240515_093000", ClipState::cleanup_pending, "端末が応答しません。"),
            problem("rec-20240101T000000.000Z", ClipState::drive_saved),  // saved entries are never listed
            ClipProgress{.name = "broken", .path = recordings / "unreadable", .state = ClipState::ready}});

    // Every card shows its entry as the session built it.
    ASSERT_EQ(ui().recording_list->topLevelItemCount(), 5);
    // Row and entry index are the same thing. Five of the six reports are listed: two recordings,
    // the one being verified, the one with a cleanup pending and the broken one.
    for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const LibraryEntry& entry = session().entries()[static_cast<std::size_t>(row)];
        EXPECT_EQ(item(row)->text(), entry.text);
        EXPECT_EQ(item(row)->text(1), entry.state_label);
        EXPECT_EQ(item(row)->toolTip(), entry.tool_tip);
        EXPECT_EQ(item(row)->toolTip(1), entry.state_hint);
        EXPECT_EQ(item(row)->data(CHIP_ROLE).toString(), entry.chip);
        // Whether a role is set matters as much as its value: the path and name roles are left
        // unset, not empty, when the entry has none.
        EXPECT_EQ(item(row)->data(PATH_ROLE).isValid(), entry.path.has_value());
        EXPECT_EQ(item(row)->data(NAME_ROLE).isValid(), entry.name.has_value());
        EXPECT_EQ(item(row)->selectable(), !entry.loading);
    }
    const auto* first = item(0);
    EXPECT_EQ(first->data(PATH_ROLE).toString().toStdString(), ready.path->string());
    EXPECT_EQ(first->data(CHIP_ROLE).toString(), "承認待ち");
    EXPECT_EQ(first->text(1), "確認できます");
    EXPECT_EQ(first->toolTip(1), "内容を確認し、問題なければ「提供を承認」を押してください。");
    EXPECT_FALSE(first->data(NAME_ROLE).isValid());
    EXPECT_TRUE(first->text().endsWith("\n0:01:01"));

    // This recording has a folder and also failed, so it carries both a path and a name. The ready
    // one above has a path only.
    const auto* error = item(1);
    EXPECT_EQ(error->data(CHIP_ROLE).toString(), "取り込みエラー");
    EXPECT_EQ(error->data(NAME_ROLE).toString().toStdString(), blocked.name);
    EXPECT_EQ(error->text(1), "取り込みエラー");
    EXPECT_EQ(blocked.path->string(), error->data(PATH_ROLE).toString().toStdString());

    const auto* loading = item(2);  // the unreadable folder is left out, the broken name becomes a problem entry
    EXPECT_EQ(loading->data(CHIP_ROLE).toString(), LOADING_CHIP);
    EXPECT_TRUE(loading->text().endsWith("\n処理中"));
    EXPECT_FALSE(loading->selectable());
    EXPECT_FALSE(loading->data(NAME_ROLE).isValid());

    const auto* cleanup = item(3);
    EXPECT_EQ(cleanup->data(CHIP_ROLE).toString(), "削除未完了");
    // The title is read from the name: 20240515_093000 becomes 2024/05/15 09:30, without the
    // seconds. The second line is the detail text.
    EXPECT_EQ(cleanup->text(), "2024/05/15 09:30\n端末から自動削除できませんでした");
    EXPECT_EQ(cleanup->toolTip(), "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。");

    // The blocked recording is treated as a problem when selected.
    ui().recording_list->setCurrentRow(1);
    // A path alone does not make an entry a selected recording: this one has a folder, but its
    // error state sends it to the problem side.
    EXPECT_FALSE(session().selected_recording());
    ASSERT_TRUE(session().selected_problem());
    EXPECT_EQ(ui().preview->empty->text(), "この録画は取り込みできていません。\n端末を再確認してください。");

    // A cleanup entry cannot be deleted and says why.
    ui().recording_list->setCurrentRow(3);
    EXPECT_EQ(ui().review_title->text(), "端末上の原本を自動削除できませんでした");
    // The guide joins the reported error and the fixed sentence about the retry with a space.
    EXPECT_EQ(ui().review_guide->text(), "端末が応答しません。 端末を接続すると、保存内容を照合して自動削除を再試行します。");
    EXPECT_FALSE(ui().discard_button->isEnabled());
    EXPECT_EQ(ui().discard_button->toolTip(), "端末を接続すると原本の自動削除を再試行します");
}

TEST_F(WindowTest, LoadingEntriesAreSkippedByKeysAndClicks) {
    sign_in();
    report({recording(1), problem("rec-20240515T003000.000Z", ClipState::verifying), recording(3)});
    // Recordings come first (sorted), then problem entries: A, C, loading.
    report({problem("rec-20240516T003000.000Z", ClipState::error)});
    // The second report adds to the first. Rows 0 and 1 are the recordings, row 2 is the one still
    // being verified, and row 3 is the failed one, so the loading entry lies between two
    // selectable ones.
    ASSERT_EQ(ui().recording_list->topLevelItemCount(), 4);
    ASSERT_FALSE(item(2)->selectable());
    EXPECT_TRUE(ui().loading_timer->isActive());

    ui().recording_list->setCurrentRow(1);
    ui().recording_list->setFocus();
    QTest::keyClick(ui().recording_list, Qt::Key_Down);
    // Down from row 1 passes over row 2 and lands on row 3. Up makes the same jump back, and Right
    // moves like Down.
    EXPECT_EQ(current_row(), 3);
    // Row 3 is the last selectable entry, so there is nothing further to step to.
    EXPECT_FALSE(ui().next_button->isEnabled());
    QTest::keyClick(ui().recording_list, Qt::Key_Up);
    EXPECT_EQ(current_row(), 1);
    QTest::keyClick(ui().recording_list, Qt::Key_Right);
    EXPECT_EQ(current_row(), 3);
    QTest::keyClick(ui().recording_list, Qt::Key_Right);  // no wrap-around
    EXPECT_EQ(current_row(), 3);

    // A click on the loading entry changes nothing.
    const QRect rect = ui().recording_list->visualItemRect(item(2));
    // The click goes to the viewport, because that is the widget which receives mouse events in an
    // item view.
    QTest::mouseClick(ui().recording_list->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(current_row(), 3);
    QTest::mouseClick(ui().recording_list->viewport(), Qt::LeftButton, {},
                      ui().recording_list->visualItemRect(item(0)).center());
    EXPECT_EQ(current_row(), 0);
    EXPECT_EQ(session().current_entry(), 0u);  // the press reached the session
    EXPECT_FALSE(ui().previous_button->isEnabled());
    EXPECT_TRUE(ui().next_button->isEnabled());

    // The dots animate: two, three, one.
    std::vector<QString> chips;
    for (int i = 0; i < 3; ++i) {
        // Fires the timer's signal directly, so the test need not wait for its interval. No events
        // are processed between the steps, so the running timer cannot add one of its own.
        QMetaObject::invokeMethod(ui().loading_timer, "timeout");
        chips.push_back(item(2)->data(CHIP_ROLE).toString());
    }
    EXPECT_EQ(chips, (std::vector<QString>{"••", "•••", "•"}));
}

TEST_F(WindowTest, TheRecordingBeingUploadedIsALoadingEntryButStaysSelected) {
    sign_in();
    report({recording(1), recording(2)});
    report_drive_check("");
    ui().recording_list->setCurrentRow(1);
    // Approval is possible only because the Drive check above was reported with an empty error.
    ASSERT_TRUE(ui().upload_button->isEnabled());
    ui().upload_button->click();
    EXPECT_EQ(current_row(), 1);  // the remembered selection
    EXPECT_FALSE(item(1)->selectable());
    EXPECT_EQ(item(1)->data(CHIP_ROLE).toString(), LOADING_CHIP);
    ui().recording_list->setCurrentRow(0);
    QTest::keyClick(ui().recording_list, Qt::Key_Down);
    // The only entry below row 0 is the one being uploaded, and it cannot be selected, so Down
    // leaves the selection where it is.
    EXPECT_EQ(current_row(), 0);
    EXPECT_FALSE(ui().cancel_upload_button->isHidden());
    EXPECT_FALSE(ui().upload_status_label->isHidden());
    EXPECT_FALSE(ui().upload_progress_bar->isHidden());
    EXPECT_EQ(ui().upload_progress_bar->maximum(), 0);  // busy until the upload reports its bytes
    ui().cancel_upload_button->click();
    // Cancelling is only a request here: the approver is still waiting, so the upload has not
    // ended. The window says that it is stopping, and the button is disabled against a second
    // click.
    EXPECT_TRUE(session().upload_cancelled());
    EXPECT_EQ(ui().upload_status_label->text(), "アップロードを中止しています…");
    EXPECT_FALSE(ui().cancel_upload_button->isEnabled());
}

TEST_F(WindowTest, CountAndApprovalWaitForTheDriveCheck) {
    sign_in();
    report({recording(1), recording(2), problem("rec-20240515T003000.000Z", ClipState::incomplete)});
    // Before the Drive check the label leaves the number out, although three entries are already
    // known.
    EXPECT_EQ(ui().count_label->text(), "撮影データ");
    EXPECT_EQ(session().screen_state().phase, Phase::DISCONNECTED);
    EXPECT_FALSE(ui().upload_button->isEnabled());

    // An empty error means that the check succeeded. Count and approval become available together.
    report_drive_check("");
    EXPECT_TRUE(session().drive_synced());
    EXPECT_EQ(ui().count_label->text(), "撮影データ 3 件");
    EXPECT_TRUE(ui().upload_button->isEnabled());
    EXPECT_EQ(ui().upload_button->toolTip(), "");

    // A later failure takes both back. The same error text explains it twice, as the button's tip
    // and in the status line.
    report_drive_check("Google Driveの保存状況を確認できません。");
    EXPECT_EQ(ui().count_label->text(), "撮影データ");
    EXPECT_FALSE(ui().upload_button->isEnabled());
    EXPECT_EQ(ui().upload_button->toolTip(), "Google Driveの保存状況を確認できません。");
    EXPECT_EQ(status(), "Google Driveの保存状況を確認できません。");
}

TEST_F(WindowTest, TextsFromOutsideAreShownAsPlainText) {
    sign_in();
    // The error text holds markup, and the guide must show it character for character instead of
    // as a link.
    report({problem("20240515_093000", ClipState::manual_review, "<a href='https://example.invalid'>開く</a>")});
    EXPECT_EQ(ui().review_guide->text(), "<a href='https://example.invalid'>開く</a>");
    for (QLabel* label : {ui().review_guide, ui().review_title, ui().recording_title, ui().count_label,
                          static_cast<QLabel*>(ui().status_label), ui().connection->text_label(),
                          ui().upload_status_label, ui().preview->empty, ui().preview->message})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    // Qt treats a tool tip that looks like markup as rich text, so the plain text is escaped: <
    // becomes &lt; and & becomes &amp;.
    EXPECT_TRUE(plain_tool_tip("<b>x</b> & y").contains("&lt;b&gt;x&lt;/b&gt; &amp; y"));
    // Widget tool tips are shown escaped, whatever their text holds.
    report_drive_check("<b>Drive</b>");
    // The approval button's tip is the failed check's error, so this text reaches the tip by the
    // same path as a real one.
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), ui().upload_button->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(ui().upload_button, &help);
    EXPECT_EQ(QToolTip::text(), plain_tool_tip("<b>Drive</b>"));
    QToolTip::hideText();
    // A single & in a button's text marks the next letter as its shortcut and is not drawn, so it
    // is doubled to appear once.
    EXPECT_EQ(mnemonic_safe("A&B 事業所"), "A&&B 事業所");
}

TEST_F(WindowTest, AnUnexpectedFailureShowsTheFixedSentenceOnly) {
    // Throws from a timer callback, so the failure arises while an event is being delivered and
    // not inside a call that the test itself makes.
    QTimer::singleShot(0, window.get(), [] { throw std::runtime_error("internal detail"); });
    ASSERT_TRUE(test::wait_until([&] { return status() == MSG_UNEXPECTED; }));
    EXPECT_FALSE(ui().status_label->text().contains("internal"));
}

TEST_F(WindowTest, ApprovalConfirmationAnswersThroughTheRendezvous) {
    sign_in();
    const ApprovalDetails details{.statement = "<a href='x'>同意書</a>に基づき提供します。",
                                  .fileNames = {"rgb.mp4", "imu.jsonl"},
                                  .siteAgreementCount = 1,
                                  .staffConsentCount = 3};
    // One round for each answer, with a new rendezvous each time, because its completed state is
    // what the wait below looks for.
    for (const char* button : {"承認してアップロード", "戻る"}) {
        auto rendezvous = std::make_shared<Rendezvous>();
        QString text, informative;
        std::vector<QString> buttons;
        Qt::TextFormat format = Qt::AutoText;
        // The box is modal, so the code that reads and answers it is queued before the box is
        // asked for and runs while it is open.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            text = box->text();
            informative = box->informativeText();
            format = box->textFormat();
            // The labels are collected in a loop of their own, so the list is complete before a
            // click closes the box.
            for (QAbstractButton* candidate : box->buttons()) buttons.push_back(candidate->text());
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text() == button) candidate->click();
        });
        // Asked as the upload's worker asks.
        session().worker_hub()->report([&](ImportSignals& s) { Q_EMIT s.approval_requested(details, rendezvous); });
        ASSERT_TRUE(test::wait_until([&] { return rendezvous->completed().is_set(); }));
        // Both buttons complete the rendezvous; only the value differs, true for the approval and
        // false for going back.
        EXPECT_EQ(rendezvous->result("approved"), QString(button) == "承認してアップロード");
        EXPECT_EQ(text, "<a href='x'>同意書</a>に基づき提供します。");
        EXPECT_EQ(format, Qt::PlainText);
        // The text is put together from the site's name in the applied profile, the number of file
        // names (two) and the two consent counts (1 and 3).
        EXPECT_EQ(informative, "保存先：東京\n対象：この録画の 2 ファイル\n確認済みの同意：現場 1 件、撮影参加者 3 件\n\n"
                               "映像と音声を確認し、提供してよければ承認してください。");
        EXPECT_EQ(buttons, (std::vector<QString>{"承認してアップロード", "戻る"}));
    }
}

// Photographs the window offscreen in each state a site worker meets, at a small, the first
// and a large size (into the build tree's screenshots folder), and checks in each that the
// cards fit the rail and the approval button lies wholly inside the window.
TEST(WindowPhotographs, EachStateAtEachSize) {
    test::TempDir dir;
    const fs::path out = fs::path(SCREENSHOT_DIR) / "window";
    fs::create_directories(out);
    const fs::path recordings = dir / "data" / "site_tokyo" / "recordings";
    std::vector<ClipProgress> reported;
    const QDateTime now = QDateTime::currentDateTime();
    for (int n = 0; n < 4; ++n) {
        const std::string unit = test::unit_id_for("site_tokyo", n);
        // The recordings lie 1, 10, 19 and 28 hours in the past: for n = 2 the offset is 3600 * (2
        // * 9 + 1) seconds, or 19 hours.
        const QString created = now.addSecs(-3600 * (n * 9 + 1)).toString(Qt::ISODate);
        const fs::path path = test::write_playable_recording(recordings, unit, created.toStdString(), n == 1);
        reported.push_back(ClipProgress{.name = unit, .path = path, .state = ClipState::ready, .unit_id = unit});
    }
    reported.push_back(ClipProgress{.name = "20260909_101500", .state = ClipState::error,
                                    .error = "録画に必要なファイルを読み込めません。もう一度「接続」を押して確認してください。"});
    reported.push_back(ClipProgress{.name = "20260909_111500", .state = ClipState::cleanup_pending});
    // Two gates that hold the import and the upload in progress for as long as the photographs
    // take.
    auto importing = std::make_shared<CancelEvent>(), approving = std::make_shared<CancelEvent>();
    test::save_sign_in(dir / "settings");
    ImportWindow window(SessionOptions{
        .profile_path = dir / "settings" / "site.json",
        .data_root = dir / "data",
        .importer = [&reported, importing](const SyncOptions& o) {
            // Halfway: two recordings ready, two still being verified.
            for (std::size_t n = 0; n < reported.size(); ++n) {
                // Works on a copy, so the original states are still there for the final reports
                // after the gate.
                ClipProgress shown = reported[n];
                shown.position = static_cast<int>(n + 1);
                shown.total = static_cast<int>(reported.size());
                // Of the four ready recordings, 0 and 1 stay ready, while 2 and 3 are shown as
                // being verified. The two problem entries keep their states.
                if (shown.state == ClipState::ready && n >= 2) shown.state = ClipState::verifying;
                o.on_clip(shown);
                if (shown.state == ClipState::ready) o.on_source(DeviceSource{.name = shown.name, .unit_id = shown.name});
            }
            importing->wait_for(30s);
            // After the gate the six entries are reported as they really are. The empty error of
            // the Drive check then makes the approval available, which the upload state needs.
            for (const ClipProgress& progress : reported) o.on_clip(progress);
            o.on_drive_checked({}, "");
            return SyncSummary{};
        },
        .approver = [approving](const fs::path&, const KestrovaGateway&, const CancelEvent*,
                                const ConfirmApproval&) -> std::string {
            approving->wait_for(30s);
            throw ImportFailure(ApprovalFailure::not_approved);
        },
    });
    const ImportWindow::Widgets& ui = window.ui();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The first width is below the window's minimum, so the window becomes 840 x 600.
    const std::vector<QSize> sizes = {QSize(800, 600), QSize(1180, 680), QSize(1920, 1080)};
    std::vector<std::string> written;

    auto photograph = [&](const std::string& state, QWidget* popup = nullptr) {
        const QImage shot = window.grab().toImage();
        QImage image = shot;
        if (popup) {
            // The menu is a window of its own: painted onto the photograph where it opened.
            QPainter painter(&image);
            // The popup's origin is converted to screen coordinates and from there to the
            // window's, which puts the menu where the user would see it.
            painter.drawPixmap(window.mapFromGlobal(popup->mapToGlobal(QPoint())), popup->grab());
        }
        // Named after the size the window really has, not the one requested, so the smallest
        // photograph is called 840x600.
        const std::string name = state + "-" + std::to_string(window.width()) + "x" + std::to_string(window.height()) + ".png";
        EXPECT_TRUE(image.save(QString::fromStdString((out / name).string()), "PNG")) << name;
        written.push_back(name);
    };
    // `before` runs after the resize and before the events are processed, so its changes and the
    // new layout are settled together when the checks run.
    auto each_size = [&](const std::string& state, const std::function<void()>& before = {}) {
        for (const QSize size : sizes) {
            window.resize(size);
            if (before) before();
            QCoreApplication::processEvents();
            SCOPED_TRACE(state + " " + std::to_string(size.width()));
            RecordingList* list = ui.recording_list;
            EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
            for (int row = 0; row < list->topLevelItemCount(); ++row)
                EXPECT_LE(list->visualItemRect(list->item(row)).right(), list->viewport()->width() - 1);
            // The button's rectangle is converted to window coordinates; contains() then demands
            // that the whole button lies inside, not just a part of it.
            EXPECT_TRUE(window.rect().contains(QRect(ui.upload_button->mapTo(&window, QPoint()), ui.upload_button->size())));
            EXPECT_GE(ui.upload_button->width(), 186);
            // Nothing is squeezed under its least height (the preview's picture and its bar).
            if (!window.session().upload_running())
                EXPECT_GE(ui.preview->height(), ui.preview->minimumSizeHint().height());
            photograph(state);
        }
    };

    window.session().set_profile(PROFILE);
    each_size("empty");

    window.session().start_import();
    // Six entries are the four recordings and the two problems. The import is still held at its
    // gate at this point.
    ASSERT_TRUE(test::wait_until([&] { return ui.recording_list->topLevelItemCount() == 6; }))
        << ui.recording_list->topLevelItemCount() << " " << ui.status_label->text().toStdString();
    each_size("importing");
    importing->set();
    ASSERT_TRUE(test::wait_until([&] { return !window.session().job(); }));

    const int error_row = 4;  // recordings first, then problem entries
    ASSERT_EQ(ui.recording_list->item(error_row)->data(CHIP_ROLE).toString(), "取り込みエラー");
    each_size("error-entry", [&] { ui.recording_list->setCurrentRow(error_row); });
    each_size("focused-list", [&] {
        ui.recording_list->setCurrentRow(1);
        ui.recording_list->setFocus(Qt::TabFocusReason);
    });

    ui.recording_list->setCurrentRow(error_row);  // no folder to show: that entry is disabled
    for (const QSize size : sizes) {
        window.resize(size);
        QCoreApplication::processEvents();
        // As with other menus, the click below does not return until the menu closes, so the
        // photograph is queued first and closes it.
        QTimer::singleShot(100, [&] {
            QWidget* menu = QApplication::activePopupWidget();
            ASSERT_TRUE(menu);
            photograph("site-menu", menu);
            menu->close();
        });
        ui.site_label->click();
    }

    ui.recording_list->setCurrentRow(0);
    ui.upload_button->click();
    ASSERT_TRUE(window.session().upload_running());
    each_size("uploading");
    // Released only to end the upload: the approver refuses, and the wait keeps the window from
    // being destroyed during the work.
    approving->set();
    ASSERT_TRUE(test::wait_until([&] { return !window.session().upload_running(); }));

    // Six states at three sizes make 18 photographs: empty, importing, error-entry, focused-list,
    // site-menu and uploading.
    EXPECT_EQ(written.size(), 6 * sizes.size());
    for (const std::string& name : written) {
        // The files are read back from disk, so this checks what was written and not the images in
        // memory.
        const QImage image(QString::fromStdString((out / name).string()));
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 840) << name;
    }
}

TEST(WindowShutdown, ClosingDuringWorkWaitsForItsEndAndReleasesTheWorkspace) {
    test::TempDir dir;
    // Points the temporary folder into the test's own, so a workspace of another process is
    // neither met nor disturbed. It is declared after the folder and is therefore undone before
    // the folder goes.
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    // An import that ends only when it is cancelled.
    auto window = std::make_unique<ImportWindow>(
        SessionOptions{.profile_path = dir / "settings" / "site.json", .importer = [](const SyncOptions& o) {
                           o.cancel_event->wait_for(60s);
                           check_cancelled(o.cancel_event);
                           return SyncSummary{};
                       }});
    // No data root is given here, so the window takes a workspace of its own, unlike the windows
    // of the fixture above.
    ASSERT_TRUE(window->session().workspace());
    const fs::path root = window->session().workspace()->root();
    // Both paths are copied now, because they are compared after the close.
    const fs::path run = *window->session().data_root();
    // While the window holds its workspace, a second one is refused, even in the same process.
    EXPECT_EQ(test::failure_of([&] { WorkWorkspace second; }),
              "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。");
    window->session().set_profile(PROFILE);
    window->show();
    window->ui().connect_button->click();
    ASSERT_EQ(window->session().job(), JobKind::import);

    // The first close does not hide the window. It is turned into a request: the session is marked
    // as closing, the message says so, and the controls are disabled while the import ends.
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->session().closing());
    EXPECT_EQ(window->ui().status_label->text(), MSG_CLOSING);
    EXPECT_EQ(window->session().screen_state().phase, Phase::CLOSING);
    EXPECT_FALSE(window->ui().connect_button->isEnabled());
    EXPECT_FALSE(window->ui().site_label->isEnabled());

    // The window disappears by itself once the cancelled import has ended; the test does not call
    // close() a second time.
    ASSERT_TRUE(test::wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->session().busy());
    EXPECT_TRUE(window->session().workspace()->closed());
    EXPECT_FALSE(fs::exists(run));
    // Constructing it is the check: as seen above, this would fail while the lock was held.
    WorkWorkspace next;  // the lock is free again
    EXPECT_EQ(next.root(), root);
    // Reports after the close change nothing.
    window->session().refresh_recordings(true);
    // Sent the way a worker would send it. The closing message must still be there after the event
    // loop has run.
    window->session().worker_hub()->report([](ImportSignals& s) { Q_EMIT s.log("late"); });
    QCoreApplication::processEvents();
    EXPECT_EQ(window->ui().status_label->text(), MSG_CLOSING);
}

TEST(Screenshots, TheRealWindowUnderXvfb) {
    const fs::path out = SCREENSHOT_DIR;
    // The option -a lets xvfb-run choose a free display number, and -s hands the screen geometry
    // to the server. The variable is set through env, behind xvfb-run, so it applies to the
    // program and not to the server.
    std::vector<std::string> command{"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env", "QT_QPA_PLATFORM=xcb"};
#ifdef XVFB_PRELOAD
    // Appended after env for the same reason: only the program started under it gets the library.
    // The macro has to be a string literal, since it is joined to the text in front of it.
    command.push_back("LD_PRELOAD=" XVFB_PRELOAD);
#endif
    command.insert(command.end(), {DESKTOP_SCREENSHOTS, out.string()});
    const auto run = test::run_process(command);
    // The program's output is added to the failure, as its exit code alone would not say what went
    // wrong.
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char* name : {"desktop-signed-out.png", "desktop-recordings.png"}) {
        const QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 1180) << name;
        EXPECT_GE(image.height(), 680) << name;
    }
    // The preview shows the test pattern's saturated colours only when video reached the screen.
    const QImage playing(QString::fromStdString((out / "desktop-recordings.png").string()));
    int saturated = 0;
    // Samples every fourth pixel in both directions, 88 rows of 208 or 18,304 samples. Saturation
    // runs from 0 to 255 and greys have none, so the window's plain surfaces do not count. More
    // than 500 hits, about 3 percent, are required.
    for (int y = 150; y < 500; y += 4)
        for (int x = 320; x < 1150; x += 4) saturated += QColor(playing.pixel(x, y)).hsvSaturation() > 200;
    EXPECT_GT(saturated, 500);
}
