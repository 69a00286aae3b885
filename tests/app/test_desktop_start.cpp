// The desktop mode's start as the program runs it (desktop_main), in this process with real
// widgets: a refusal before the window is shown in a message box, not only on standard error,
// since a start from the menu has no terminal.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include "desktop/import_window.h"
#include "recording/import_lock.h"
#include "session/workspace.h"
#include "test_support.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

struct Shown {
    std::optional<std::string> text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool window_was_open = false;
};

// Runs desktop_main; the first message box it shows is read and answered. Were the window
// to open instead, the event loop is ended after a while, with an exit status of its own.
int run_desktop_main(Shown& shown) {
    QTimer poll;
    int waited_ms = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        waited_ms += 20;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<ImportWindow*>(widget) && widget->isVisible()) shown.window_was_open = true;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown.text = box->text().toStdString();
            shown.icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        } else if (waited_ms > 15000) {
            QApplication::exit(99);
        }
    });
    poll.start(20);
    return desktop_main();
}

TEST(DesktopStart, ARefusalBeforeTheWindowIsShownInAMessageBox) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& tmp, const fs::path& settings)> make;
        std::string message;
    };
    std::optional<WorkWorkspace> held;
    std::vector<Case> cases = {
        {"another window of this user holds the work area",
         [&](const fs::path& tmp, const fs::path&) { held.emplace(workspace_root_in(fs::canonical(tmp))); },
         sentence(StagingFailure::busy)},
        {"a legacy login file cannot be removed",
         [](const fs::path&, const fs::path& settings) { fs::create_directories(settings / "session.json" / "inside"); },
         sentence(DesktopFailure::legacy_files)},
    };
    if (::geteuid() == 0)
        cases.push_back({"the work area's name was taken by another user",
                         [](const fs::path& tmp, const fs::path&) {
                             const fs::path root = workspace_root_in(fs::canonical(tmp));
                             fs::create_directories(root);
                             ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
                         },
                         sentence(WorkspaceFailure::unsafe)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path settings = dir / "config" / "kestrova-import";
        fs::create_directories(settings);
        fs::create_directories(dir / "tmp");
        test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
        test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
        c.make(dir / "tmp", settings);
        Shown shown;
        EXPECT_EQ(run_desktop_main(shown), 1);
        EXPECT_EQ(shown.text, c.message);
        EXPECT_EQ(shown.icon, QMessageBox::Critical);
        EXPECT_FALSE(shown.window_was_open);
        held.reset();
    }
}

}  // namespace
