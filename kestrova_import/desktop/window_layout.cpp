// The window's widget tree, its style sheet and the device-connection indicator.

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"

namespace kestrova {

namespace {

constexpr const char* WINDOW_STYLE = R"(
QMainWindow, QWidget { background: #ffffff; color: #191919; font-size: 14px; }
QLabel#title { font-size: 23px; font-weight: 700; }
QLabel#muted, QLabel#status { color: #5d5d5d; }
QLabel#recordingTitle { font-size: 18px; font-weight: 700; }
QLabel#count, QLabel#approvalTitle { font-size: 16px; font-weight: 700; }
QPushButton { background: #ffffff; border: 1px solid #777777; border-radius: 0; padding: 8px 15px; min-height: 23px; }
QPushButton:hover { background: #f4f4f2; }
QPushButton:focus { border: 2px solid #191919; }
QPushButton:disabled { color: #777777; background: #f5f5f3; border-color: #c9c9c5; }
QPushButton#upload { background: #e5efc6; color: #111111; border-color: #777777; font-weight: 700; min-width: 186px; }
QPushButton#upload:hover { background: #d7e8a8; }
QPushButton#upload:disabled { background: #f5f5f3; color: #777777; border-color: #c9c9c5; }
QPushButton#siteMenu { border: 0; background: transparent; padding: 0; color: #222222; font-weight: 600; }
QPushButton#siteMenu:hover { text-decoration: underline; }
QPushButton#iconAction { border: 1px solid #d3d3cf; border-radius: 6px; padding: 5px; }
QLabel#reviewGuide { color: #545454; font-size: 13px; }
QWidget#header { border-bottom: 1px solid #dedede; }
QWidget#recordingRail { background: #f6f6f6; }
QListWidget { background: #f6f6f6; border: 0; outline: 0; }
QListWidget::item { border: 0; }
QSplitter::handle { background: #e5e5e5; width: 1px; }
QProgressBar { max-height: 4px; border: 0; background: #eeeeeb; }
QProgressBar::chunk { background: #a8c968; }
)";

struct ConnectionLook {
    const char* text;
    const char* icon;
    const char* color;
    const char* background;
};

QLabel* plain_label(const QString& text, QWidget* parent, const char* object_name = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (object_name) label->setObjectName(object_name);
    return label;
}

QPushButton* icon_button(const char* icon_name, int icon_size, int size, const char* tool_tip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName("iconAction");
    button->setIcon(icon(icon_name, "#202020", icon_size));
    button->setIconSize({icon_size, icon_size});
    button->setFixedSize(size, size);
    button->setToolTip(tool_tip);
    return button;
}

}  // namespace

void ImportWindow::_build() {
    setWindowTitle(APP_NAME);
    resize(1180, 680);
    setMinimumSize(840, 560);
    setStyleSheet(WINDOW_STYLE);

    auto* page = new QWidget(this);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);

    header = new QWidget(page);
    header->setObjectName("header");
    header->setAttribute(Qt::WA_StyledBackground);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(28, 16, 28, 16);
    title_label = plain_label(APP_NAME, header, "title");
    header_layout->addWidget(title_label, 1);
    site_label = new QPushButton(window_text::SIGN_IN_BUTTON, header);
    site_label->setObjectName("siteMenu");
    settings_button = site_label;
    header_layout->addWidget(site_label, 1, Qt::AlignCenter);
    header_layout->addStretch();
    connection_box = new QWidget(header);
    connection_box->setObjectName("connectionStatus");
    connection_box->setAttribute(Qt::WA_StyledBackground);
    auto* connection_layout = new QHBoxLayout(connection_box);
    connection_layout->setContentsMargins(9, 4, 11, 4);
    connection_layout->setSpacing(5);
    connection_icon = new QLabel(connection_box);
    connection_icon->setFixedSize(16, 16);
    connection_label = plain_label(window_text::DISCONNECTED, connection_box);
    connection_layout->addWidget(connection_icon);
    connection_layout->addWidget(connection_label);
    header_layout->addWidget(connection_box);
    connect_button = icon_button("refresh-cw", 19, 36, "端末を再確認", header);
    header_layout->addWidget(connect_button);
    page_layout->addWidget(header);

    status_label = new NoticeLabel(page);
    status_label->setObjectName("status");
    status_label->setWordWrap(true);
    status_label->setContentsMargins(28, 9, 28, 9);
    status_label->hide();
    page_layout->addWidget(status_label);

    progress = new QProgressBar(page);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->hide();
    page_layout->addWidget(progress);

    splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setChildrenCollapsible(false);

    recording_rail = new QWidget(splitter);
    recording_rail->setObjectName("recordingRail");
    recording_rail->setAttribute(Qt::WA_StyledBackground);
    recording_rail->setMinimumWidth(240);
    auto* rail_layout = new QVBoxLayout(recording_rail);
    rail_layout->setContentsMargins(14, 20, 10, 0);
    rail_layout->setSpacing(12);
    count_label = plain_label("撮影データ 0 件", recording_rail, "count");
    count_label->setWordWrap(true);
    rail_layout->addWidget(count_label);
    recording_list = new RecordingList(recording_rail);
    recording_list->setUniformItemSizes(true);
    recording_list->setSelectionMode(QAbstractItemView::SingleSelection);
    recording_list->setItemDelegate(new RecordingCard(recording_list));
    rail_layout->addWidget(recording_list, 1);

    review_pane = new QWidget(splitter);
    review_pane->setMinimumWidth(600);
    auto* review_layout = new QVBoxLayout(review_pane);
    review_layout->setContentsMargins(32, 18, 30, 30);
    review_layout->setSpacing(14);
    auto* title_row = new QHBoxLayout;
    recording_title = plain_label(window_text::NO_SELECTION, review_pane, "recordingTitle");
    title_row->addWidget(recording_title);
    title_row->addStretch();
    previous_button = icon_button("arrow-up", 20, 34, "前の録画（↑・←）", review_pane);
    previous_button->setIconSize({20, 20});
    next_button = icon_button("arrow-down", 20, 34, "次の録画（↓・→）", review_pane);
    title_row->addWidget(previous_button);
    title_row->addWidget(next_button);
    review_layout->addLayout(title_row);

    preview = new VideoPreview(review_pane);
    review_layout->addWidget(preview, 1);

    auto* action_row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    review_title = plain_label(window_text::REVIEW_TITLE, review_pane, "approvalTitle");
    review_guide = plain_label(REVIEW_GUIDE, review_pane, "reviewGuide");
    review_guide->setWordWrap(true);
    texts->addWidget(review_title);
    texts->addWidget(review_guide);
    action_row->addLayout(texts, 1);
    action_row->addStretch();
    discard_button = icon_button("trash", 20, 40, window_text::DISCARD, review_pane);
    action_row->addWidget(discard_button, 0, Qt::AlignVCenter);
    upload_button = new QPushButton("提供を承認", review_pane);
    upload_button->setObjectName("upload");
    action_row->addWidget(upload_button, 0, Qt::AlignVCenter);
    review_layout->addLayout(action_row);

    upload_status_label = plain_label("", review_pane, "muted");
    upload_status_label->setWordWrap(true);
    upload_status_label->hide();
    review_layout->addWidget(upload_status_label);
    upload_progress_bar = new QProgressBar(review_pane);
    upload_progress_bar->setRange(0, 100);
    upload_progress_bar->setTextVisible(false);
    upload_progress_bar->hide();
    review_layout->addWidget(upload_progress_bar);
    auto* cancel_row = new QHBoxLayout;
    cancel_upload_button = new QPushButton("キャンセル", review_pane);
    cancel_upload_button->hide();
    cancel_row->addWidget(cancel_upload_button);
    cancel_row->addStretch();
    review_layout->addLayout(cancel_row);

    splitter->addWidget(recording_rail);
    splitter->addWidget(review_pane);
    splitter->setSizes({260, 920});
    page_layout->addWidget(splitter, 1);
    setCentralWidget(page);

    // Shown only in the site menu, not in the layout.
    folder_button = new QAction(window_text::SHOW_RECORDING_FOLDER, this);
    drive_button = new QAction("Driveを開く", this);

    connect(site_label, &QPushButton::clicked, this, &ImportWindow::show_site_menu);
    connect(connect_button, &QPushButton::clicked, this, &ImportWindow::start_import);
    connect(recording_list, &QListWidget::currentItemChanged, this, &ImportWindow::_selection_changed);
    connect(previous_button, &QPushButton::clicked, this, [this] { select_relative(-1); });
    connect(next_button, &QPushButton::clicked, this, [this] { select_relative(1); });
    connect(discard_button, &QPushButton::clicked, this, &ImportWindow::confirm_discard);
    connect(upload_button, &QPushButton::clicked, this, &ImportWindow::start_upload);
    connect(cancel_upload_button, &QPushButton::clicked, this, &ImportWindow::cancel_upload);
    connect(folder_button, &QAction::triggered, this, &ImportWindow::show_recording_folder);
    connect(drive_button, &QAction::triggered, this, &ImportWindow::open_drive);
    for (auto [key, offset] : {std::pair{Qt::Key_Up, -1}, {Qt::Key_Left, -1}, {Qt::Key_Down, 1}, {Qt::Key_Right, 1}}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this, offset = offset] { select_relative(offset); });
    }

    recording_list->installEventFilter(this);
    _update_controls();
}

bool ImportWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == recording_list && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Left) {
                select_relative(-1);
                return true;
            }
            if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Right) {
                select_relative(1);
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void ImportWindow::_set_connection_status(const QString& state) {
    static constexpr ConnectionLook CONNECTED{"接続済み", "circle-check", "#27613f", "#e7f3df"};
    static constexpr ConnectionLook CHECKING{"確認中", "loader-circle", "#78591c", "#fff2d6"};
    static constexpr ConnectionLook DISCONNECTED{window_text::DISCONNECTED, "circle-x", "#6d6d68", "#f1f1ef"};
    const ConnectionLook& look = state == "connected" ? CONNECTED : state == "checking" ? CHECKING : DISCONNECTED;
    connection_icon->setPixmap(icon(look.icon, look.color, 16).pixmap(16, 16));
    connection_label->setText(look.text);
    connection_box->setStyleSheet(
        QString("QWidget#connectionStatus { border-radius: 12px; background: %1; }"
                "QWidget#connectionStatus QLabel { background: transparent; border: 0; padding: 0; color: %2;"
                " font-size: 12px; font-weight: 600; }")
            .arg(look.background, look.color));
}

}  // namespace kestrova
