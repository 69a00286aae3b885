// The window's widget tree, its style sheet and the device-connection indicator.

#include <algorithm>
#include <array>

#include <QAction>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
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

// Builds the main window once in _build, from top to bottom: the header, a notice line, a busy
// bar, then a splitter holding the recording list and the review pane. The widget pointers go into
// m_ui, and their signals are connected either straight to the session or to the window's own
// handlers. The style rules find their widgets by object name, so a name changed on one side only
// loses its look without any error. Afterwards eventFilter reacts to two widgets: a resized
// preview makes _fit_upload_rows decide whether hidden upload rows hold their place, and arrow
// keys in the list move the selection. ConnectionIndicator restyles itself from connection_look
// whenever show_status brings a new state.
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
QPushButton#iconAction:focus, QPushButton#upload:focus, QPushButton#siteMenu:focus { border: 2px solid #191919; }
QLabel#reviewGuide { color: #545454; font-size: 13px; }
QWidget#header { border-bottom: 1px solid #dedede; }
QWidget#recordingRail { background: #f6f6f6; }
QListWidget { background: #f6f6f6; border: 0; outline: 0; }
QListWidget::item { border: 0; }
QSplitter::handle { background: #e5e5e5; width: 1px; }
QProgressBar { max-height: 4px; border: 0; background: #eeeeeb; }
QProgressBar::chunk { background: #a8c968; }
)";

// One appearance of the connection indicator. The colour serves both the icon and the text, the
// background fills the rounded box behind them.
struct ConnectionLook {
    const char* text;
    const char* icon;
    const char* color;
    const char* background;
};

// The looks have static storage, so the returned reference stays valid after the call. A status
// without a case of its own is shown as disconnected.
const ConnectionLook& connection_look(ConnectionStatus status) {
    static constexpr ConnectionLook CONNECTED{"接続済み", "circle-check", "#27613f", "#e7f3df"};
    static constexpr ConnectionLook CHECKING{"確認中", "loader-circle", "#78591c", "#fff2d6"};
    static constexpr ConnectionLook DISCONNECTED{window_text::DISCONNECTED, "circle-x", "#6d6d68", "#f1f1ef"};
    switch (status) {
        case ConnectionStatus::connected: return CONNECTED;
        case ConnectionStatus::checking: return CHECKING;
        default: return DISCONNECTED;
    }
}

// Plain text format keeps any markup in the text visible as characters instead of rendering it.
// The object name is what the # selectors of the style sheets match; with null the label gets only
// the general rules.
QLabel* plain_label(const QString& text, QWidget* parent, const char* object_name = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (object_name) label->setObjectName(object_name);
    return label;
}

// What a screen reader says of a control: an icon button has no text of its own.
void describe(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

// Gives the button an icon and a tool tip but no accessible name, so each caller sets one itself,
// through describe or directly. icon_size is the drawing, size the whole square: 19 in 36 for the
// device check, for example.
QPushButton* icon_button(const char* icon_name, int icon_size, int size, const char* tool_tip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName("iconAction");
    button->setIcon(icon(icon_name, "#202020", icon_size));
    button->setIconSize({icon_size, icon_size});
    button->setFixedSize(size, size);
    button->setToolTip(tool_tip);
    return button;
}

// The policy is a copy, so the change takes effect only when it is set back. An unchanged value
// returns early because _fit_upload_rows calls this on every resize of the preview, and a new
// policy asks for another layout pass.
void retain_size_when_hidden(QWidget* widget, bool retain) {
    QSizePolicy policy = widget->sizePolicy();
    if (policy.retainSizeWhenHidden() == retain) return;
    policy.setRetainSizeWhenHidden(retain);
    widget->setSizePolicy(policy);
}

// A line that comes and goes keeps its place (at least one line of text), so that nothing
// below it moves under the pointer.
void reserve_space(QWidget* widget) {
    // This alone is enough for a progress bar or a button, whose size hint does not depend on a
    // text that arrives later. A label also needs the minimum height below, or an empty one would
    // hold less than a line.
    retain_size_when_hidden(widget, true);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Measured on a Japanese line: its fallback font is taller than the primary one.
        label->ensurePolished();
        // The sample character is in the label only while it is measured, and the real text is put
        // back at the end. The calls name QLabel's own setText, so a setText of a derived label
        // does not run for the sample.
        const QString text = label->text();
        label->QLabel::setText("あ");
        label->setMinimumHeight(label->sizeHint().height());
        label->QLabel::setText(text);
    }
}

}  // namespace

// m_session must exist before this runs, because the connections at the end use it. The style
// sheet is set before any widget is made, since reserve_space measures labels with the fonts and
// padding it gives them. The widgets are owned through their Qt parents; the pointers in m_ui only
// refer to them.
void ImportWindow::_build() {
    setWindowTitle(APP_NAME);
    resize(1180, 680);
    setMinimumSize(840, 560);
    setStyleSheet(WINDOW_STYLE);

    auto* page = new QWidget(this);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);

    Widgets& ui = m_ui;
    ui.header = new QWidget(page);
    ui.header->setObjectName("header");
    // A bare QWidget does not draw the border of its style rule by itself; this attribute makes it
    // paint the line under the header.
    ui.header->setAttribute(Qt::WA_StyledBackground);
    auto* header_layout = new QHBoxLayout(ui.header);
    header_layout->setContentsMargins(28, 16, 28, 16);
    ui.title_label = plain_label(APP_NAME, ui.header, "title");
    header_layout->addWidget(ui.title_label, 1);
    ui.site_label = new QPushButton(window_text::SIGN_IN_BUTTON, ui.header);
    ui.site_label->setObjectName("siteMenu");
    header_layout->addWidget(ui.site_label, 1, Qt::AlignCenter);
    header_layout->addStretch();
    ui.connection = new ConnectionIndicator(ui.header);
    ui.connection->setAccessibleName("端末の接続状態");
    header_layout->addWidget(ui.connection);
    ui.connect_button = icon_button("refresh-cw", 19, 36, "端末を再確認", ui.header);
    describe(ui.connect_button, "端末を再確認", "接続した端末の録画を確認し、PCに取り込みます。");
    header_layout->addWidget(ui.connect_button);
    page_layout->addWidget(ui.header);

    ui.status_label = new NoticeLabel(page);
    ui.status_label->setObjectName("status");
    ui.status_label->setWordWrap(true);
    ui.status_label->setContentsMargins(28, 9, 28, 9);
    ui.status_label->hide();
    // Comes after the object name, the wrapping and the margins, because the measured height
    // includes them: 9 above, one line of text, 9 below.
    reserve_space(ui.status_label);
    page_layout->addWidget(ui.status_label);

    ui.progress = new QProgressBar(page);
    // A range of 0 to 0 makes Qt show a busy indicator without a percentage, unlike the upload bar
    // further down, which runs from 0 to 100.
    ui.progress->setRange(0, 0);
    ui.progress->setTextVisible(false);
    ui.progress->hide();
    reserve_space(ui.progress);
    page_layout->addWidget(ui.progress);

    ui.splitter = new QSplitter(Qt::Horizontal, page);
    // Dragging the handle stops at the minimum widths of the panes, 240 and 600, instead of
    // folding one of them away.
    ui.splitter->setChildrenCollapsible(false);

    ui.recording_rail = new QWidget(ui.splitter);
    ui.recording_rail->setObjectName("recordingRail");
    ui.recording_rail->setAttribute(Qt::WA_StyledBackground);
    ui.recording_rail->setMinimumWidth(240);
    auto* rail_layout = new QVBoxLayout(ui.recording_rail);
    rail_layout->setContentsMargins(14, 20, 10, 0);
    rail_layout->setSpacing(12);
    ui.count_label = plain_label("撮影データ 0 件", ui.recording_rail, "count");
    ui.count_label->setWordWrap(true);
    rail_layout->addWidget(ui.count_label);
    ui.recording_list = new RecordingList(ui.recording_rail);
    // The view measures one item and uses its size for all of them, so every card must have the
    // same height. A card of another height would be laid out wrongly.
    ui.recording_list->setUniformItemSizes(true);
    // Cards follow the rail's width as it changes, instead of keeping the width of the last rebuild.
    ui.recording_list->setResizeMode(QListView::Adjust);
    ui.recording_list->setSelectionMode(QAbstractItemView::SingleSelection);
    ui.recording_list->setItemDelegate(new RecordingCard(ui.recording_list));
    describe(ui.recording_list, "撮影データ", "取り込んだ録画の一覧です。矢印キーで録画を選びます。");
    rail_layout->addWidget(ui.recording_list, 1);

    ui.review_pane = new QWidget(ui.splitter);
    ui.review_pane->setMinimumWidth(600);
    auto* review_layout = new QVBoxLayout(ui.review_pane);
    review_layout->setContentsMargins(32, 18, 30, 30);
    review_layout->setSpacing(14);
    auto* title_row = new QHBoxLayout;
    ui.recording_title = plain_label(window_text::NO_SELECTION, ui.review_pane, "recordingTitle");
    title_row->addWidget(ui.recording_title);
    title_row->addStretch();
    ui.previous_button = icon_button("arrow-up", 20, 34, "前の録画（↑・←）", ui.review_pane);
    ui.previous_button->setIconSize({20, 20});
    ui.next_button = icon_button("arrow-down", 20, 34, "次の録画（↓・→）", ui.review_pane);
    describe(ui.previous_button, "前の録画", "一覧で一つ前の録画を選びます。↑キーか←キーでも選べます。");
    describe(ui.next_button, "次の録画", "一覧で一つ後の録画を選びます。↓キーか→キーでも選べます。");
    title_row->addWidget(ui.previous_button);
    title_row->addWidget(ui.next_button);
    review_layout->addLayout(title_row);

    ui.preview = new VideoPreview(ui.review_pane);
    review_layout->addWidget(ui.preview, 1);

    auto* action_row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    ui.review_title = plain_label(window_text::REVIEW_TITLE, ui.review_pane, "approvalTitle");
    ui.review_guide = plain_label(REVIEW_GUIDE, ui.review_pane, "reviewGuide");
    ui.review_guide->setWordWrap(true);
    texts->addWidget(ui.review_title);
    texts->addWidget(ui.review_guide);
    action_row->addLayout(texts, 1);
    action_row->addStretch();
    ui.discard_button = icon_button("trash", 20, 40, window_text::DISCARD, ui.review_pane);
    ui.discard_button->setAccessibleName(window_text::DISCARD);  // its description follows its state
    action_row->addWidget(ui.discard_button, 0, Qt::AlignVCenter);
    ui.upload_button = new QPushButton("提供を承認", ui.review_pane);
    ui.upload_button->setObjectName("upload");
    action_row->addWidget(ui.upload_button, 0, Qt::AlignVCenter);
    review_layout->addLayout(action_row);

    ui.upload_status_label = plain_label("", ui.review_pane, "muted");
    ui.upload_status_label->setWordWrap(true);
    ui.upload_status_label->hide();
    // Only the starting state: for this label, the progress bar and the cancel button,
    // _fit_upload_rows later takes the reserved place away or gives it back, depending on the
    // height left for the preview.
    reserve_space(ui.upload_status_label);
    review_layout->addWidget(ui.upload_status_label);
    ui.upload_progress_bar = new QProgressBar(ui.review_pane);
    ui.upload_progress_bar->setRange(0, 100);
    ui.upload_progress_bar->setTextVisible(false);
    ui.upload_progress_bar->hide();
    reserve_space(ui.upload_progress_bar);
    review_layout->addWidget(ui.upload_progress_bar);
    auto* cancel_row = new QHBoxLayout;
    ui.cancel_upload_button = new QPushButton("キャンセル", ui.review_pane);
    describe(ui.cancel_upload_button, "キャンセル", "実行中のアップロードを中止します。");
    ui.cancel_upload_button->hide();
    reserve_space(ui.cancel_upload_button);
    cancel_row->addWidget(ui.cancel_upload_button);
    cancel_row->addStretch();
    review_layout->addLayout(cancel_row);

    // Both panes are already in the splitter through their parent. Adding them again settles the
    // order, list first and review second, which the sizes below depend on.
    ui.splitter->addWidget(ui.recording_rail);
    ui.splitter->addWidget(ui.review_pane);
    // 260 and 920 add up to the initial window width of 1180. The splitter treats them as
    // proportions when the width it really has is different.
    ui.splitter->setSizes({260, 920});
    page_layout->addWidget(ui.splitter, 1);
    // The window takes ownership of the page here, and with it of everything built inside.
    setCentralWidget(page);

    // Shown only in the site menu, not in the layout.
    ui.folder_button = new QAction(window_text::SHOW_RECORDING_FOLDER, this);
    ui.drive_button = new QAction("Driveを開く", this);

    // Import, upload and cancel go directly to the session. The site menu and the discard go
    // through the window, because the user has to choose or confirm something before the session
    // acts.
    Session* session = m_session.get();
    connect(ui.site_label, &QPushButton::clicked, this, &ImportWindow::_show_site_menu);
    connect(ui.connect_button, &QPushButton::clicked, session, &Session::start_import);
    connect(ui.recording_list, &QListWidget::currentItemChanged, this, &ImportWindow::_current_item_changed);
    connect(ui.previous_button, &QPushButton::clicked, this, [this] { _select_relative(-1); });
    connect(ui.next_button, &QPushButton::clicked, this, [this] { _select_relative(1); });
    connect(ui.discard_button, &QPushButton::clicked, this, &ImportWindow::_confirm_discard);
    connect(ui.upload_button, &QPushButton::clicked, session, &Session::start_upload);
    connect(ui.cancel_upload_button, &QPushButton::clicked, session, &Session::cancel_upload);
    connect(ui.folder_button, &QAction::triggered, this, &ImportWindow::_show_recording_folder);
    connect(ui.drive_button, &QAction::triggered, this, &ImportWindow::_open_drive);
    // Up and Left step back, Down and Right step forward, wherever the focus is in this window.
    // The offset is captured as a copy of its own, since C++17 does not let a lambda capture a
    // structured binding directly.
    for (auto [key, offset] : {std::pair{Qt::Key_Up, -1}, {Qt::Key_Left, -1}, {Qt::Key_Down, 1}, {Qt::Key_Right, 1}}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this, offset = offset] { _select_relative(offset); });
    }

    // Installed last, when the widgets that eventFilter compares against and the upload rows that
    // _fit_upload_rows measures are all in m_ui.
    ui.recording_list->installEventFilter(this);
    ui.preview->installEventFilter(this);
}

void ImportWindow::_fit_upload_rows() {
    // The upload's rows keep their place only where the preview keeps its least height beside
    // them; in a low window they give their room back while hidden, as the preview needs it.
    const std::array<QWidget*, 3> rows = {m_ui.upload_status_label, m_ui.upload_progress_bar,
                                          m_ui.cancel_upload_button};
    const int spacing = m_ui.review_pane->layout()->spacing();
    int reserved = 0, occupied = 0;
    for (QWidget* row : rows) {
        // What the row needs when it is shown. The minimum height matters for an empty status
        // label, whose own hint can be lower than the line reserve_space measured.
        reserved += std::max(row->minimumHeight(), row->sizeHint().height()) + spacing;
        // Counts the rows that take up room in the layout at this moment, visible or merely
        // reserved. isHidden is used because isVisible would also be false for a shown row while
        // the window itself is not on screen.
        if (!row->isHidden() || row->sizePolicy().retainSizeWhenHidden()) occupied += row->height() + spacing;
    }
    // The left side is the preview's height if all three rows held their place. Rows of 35, 4 and
    // 41 with a spacing of 14 reserve 122: a preview of 400 with no row taking room gives 278,
    // which fits a minimum of 270. Once the rows are reserved the preview is 278 and 278 + 122 -
    // 122 is 278 again, so the answer does not flip back and forth. From 380 the result is 258,
    // and the rows give up their place.
    const bool fits = m_ui.preview->height() + occupied - reserved >= m_ui.preview->minimumSizeHint().height();
    for (QWidget* row : rows) retain_size_when_hidden(row, fits);
}

bool ImportWindow::eventFilter(QObject* watched, QEvent* event) {
    // Weighed again whenever the preview's height changes: with the window and the review texts.
    if (watched == m_ui.preview && event->type() == QEvent::Resize) _fit_upload_rows();
    if (watched == m_ui.recording_list && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Arrow keys on the numeric pad, and all arrow keys on macOS, carry KeypadModifier, so it
        // counts as unmodified. Combinations such as Shift+Down are left to the list.
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Left) {
                _select_relative(-1);
                // Ends the event here; otherwise the list would also handle the key and move its
                // current item on its own.
                return true;
            }
            if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Right) {
                _select_relative(1);
                return true;
            }
        }
    }
    // The resize handled above also arrives here, so the preview still receives its own event.
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------- the connection indicator

ConnectionIndicator::ConnectionIndicator(QWidget* parent) : QWidget(parent) {
    // The style sheet set in show_status selects the box by this name, and the attribute on the
    // next line lets the box paint the background it is given.
    setObjectName("connectionStatus");
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(9, 4, 11, 4);
    layout->setSpacing(5);
    icon_ = new QLabel(this);
    icon_->setFixedSize(16, 16);
    label_ = plain_label(window_text::DISCONNECTED, this);
    layout->addWidget(icon_);
    layout->addWidget(label_);
    // As wide as its widest look, so that the header does not shift when the state changes.
    QFont state_font = font();
    // Size and weight have to agree with the 12px and 600 in show_status, DemiBold being 600;
    // otherwise the measured width is not the one drawn.
    state_font.setPixelSize(12);
    state_font.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(state_font);
    QFont first_font = font();  // before the first state: the window's 14px
    first_font.setPixelSize(14);
    // The text shown before the first show_status is larger than the later ones, so it is measured
    // separately and can be the widest.
    int widest = QFontMetrics(first_font).horizontalAdvance(window_text::DISCONNECTED);
    // A status added to the enum with a look of its own has to be listed here too, or its text may
    // widen the box.
    for (const ConnectionStatus status : {ConnectionStatus::connected, ConnectionStatus::checking, ConnectionStatus::disconnected})
        widest = std::max(widest, metrics.horizontalAdvance(connection_look(status).text));
    // The icon and the text stay together in the middle of the box.
    layout->insertStretch(0);
    layout->addStretch();
    // The margins 9 and 11, the icon of 16 and three gaps of 5 make 51 beside the text, so a
    // widest text of 36 gives a minimum of 87. Changing the margins, the spacing or the icon size
    // above means changing this sum.
    setMinimumWidth(9 + 5 + 16 + 5 + widest + 5 + 11);
}

void ConnectionIndicator::show_status(ConnectionStatus status) {
    // Shown again only when it changes: a new style sheet re-polishes the whole box.
    if (shown_ == status) return;
    shown_ = status;
    const ConnectionLook& look = connection_look(status);
    icon_->setPixmap(icon(look.icon, look.color, 16).pixmap(16, 16));
    label_->setText(look.text);
    // Set on the indicator itself, so its 12px takes precedence over the window's 14px for the
    // label inside. %1 takes the background and %2 the text colour, in the order of the arguments.
    setStyleSheet(QString("QWidget#connectionStatus { border-radius: 12px; background: %1; }"
                          "QWidget#connectionStatus QLabel { background: transparent; border: 0; padding: 0; color: %2;"
                          " font-size: 12px; font-weight: 600; }")
                      .arg(look.background, look.color));
}

}  // namespace kestrova
