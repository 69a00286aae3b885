// What the window asks the user itself: the site menu, the discard question before the
// discard goes to the session, the approval statement the upload waits for; and the two menu
// actions that open the recording's folder and the site's Drive page.

#include <map>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/plain_text.h"
#include "desktop/recording_list.h"

namespace kestrova {

namespace {

constexpr const char* MENU_STYLE =
    "QMenu { background: #ffffff; border: 1px solid #deded9; padding: 8px; } QMenu::item { padding: 9px 24px; } "
    "QMenu::item:selected { background: #f3f5ec; }";

// Labels of a message box show what they are given as written: a statement or a site name
// holding markup must never become a link.
void plain_labels(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

}  // namespace

void ImportWindow::_show_site_menu() {
    Session& session = *m_session;
    if (session.closing()) return;
    if (!session.profile()) {
        session.start_login();
        return;
    }
    QMenu menu(this);
    // The window's text colour reaches the menu too: disabled entries take the platform's
    // disabled colour back.
    menu.setStyleSheet(QString(MENU_STYLE) + QString(" QMenu::item:disabled { color: %1; }")
                                                 .arg(QApplication::palette().color(QPalette::Disabled, QPalette::Text).name()));
    const auto& last4 = session.account_last4();
    QAction* account_line = menu.addAction(last4 ? "SMSアカウント · 末尾" + mnemonic_safe(qtext(*last4))
                                                 : QString("SMSアカウントでログイン中"));
    account_line->setEnabled(false);
    menu.addSeparator();
    std::map<QAction*, SiteProfile> choices;
    for (const AccountSite& site : session.sites()) {
        QAction* entry = menu.addAction(mnemonic_safe(qtext(site.name)));
        if (site.id == session.profile()->site_id) {
            entry->setCheckable(true);
            entry->setChecked(true);
            entry->setEnabled(false);
        } else {
            choices.emplace(entry, session.site_profile(site));
        }
    }
    menu.addSeparator();
    QAction* sign_out = menu.addAction(icon("log-out", "#202020", 18), "ログアウト");
    menu.addSeparator();
    _update_controls();
    menu.addAction(m_ui.folder_button);
    menu.addAction(m_ui.drive_button);
    QAction* chosen = menu.exec(m_ui.site_label->mapToGlobal(m_ui.site_label->rect().bottomLeft()));
    // The menu ran an event loop of its own: the choice is checked against the session as it is now.
    if (session.is_closed() || !chosen) return;
    if (chosen == sign_out) {
        session.logout();
    } else if (auto found = choices.find(chosen); found != choices.end()) {
        session.switch_profile(found->second);
    }
}

void ImportWindow::_confirm_approval(const ApprovalDetails& details, const RendezvousPtr& rendezvous) {
    const auto& profile = m_session->profile();
    QMessageBox box(QMessageBox::Question, "撮影データの提供を承認",
                    details.statement.empty() ? QString("この撮影データを提供しますか？") : qtext(details.statement),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QString("保存先：%1\n対象：この録画の %2 ファイル\n確認済みの同意：現場 %3 件、撮影参加者 %4 件\n\n"
                                   "映像と音声を確認し、提供してよければ承認してください。")
                               .arg(profile ? qtext(profile->site_name) : QString())
                               .arg(static_cast<qsizetype>(details.fileNames.size()))
                               .arg(details.siteAgreementCount)
                               .arg(details.staffConsentCount));
    plain_labels(box);
    auto* approve = box.addButton("承認してアップロード", QMessageBox::AcceptRole);
    box.addButton("戻る", QMessageBox::RejectRole);
    box.setDefaultButton(approve);
    box.exec();
    // The box ran an event loop of its own: a close or a cancel meanwhile is a refusal.
    rendezvous->answer("approved", box.clickedButton() == approve && m_session->approval_wanted());
}

void ImportWindow::_confirm_discard() {
    if (m_session->closing()) return;
    const auto record = m_session->selected_recording();
    const auto problem = record ? std::nullopt : m_session->selected_problem();
    if (!m_session->screen_state().can_delete()) return;
    const bool e2_rejected = problem && problem->state == ClipState::rejected;
    QMessageBox box(QMessageBox::Question, "録画を削除",
                    e2_rejected ? "PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\n"
                                  "E2上から削除したデータは元に戻せません。"
                                : "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。",
                    QMessageBox::Cancel | QMessageBox::Yes, this);
    box.button(QMessageBox::Yes)->setText("はい");
    box.button(QMessageBox::Cancel)->setText("キャンセル");
    box.setDefaultButton(QMessageBox::Cancel);
    plain_labels(box);
    if (box.exec() != QMessageBox::Yes) return;
    m_session->discard(record, problem);
}

void ImportWindow::_show_recording_folder() {
    Session& session = *m_session;
    if (session.closing()) return;
    if (const auto record = session.selected_recording()) {
        try {
            reveal_folder(read_recording(record->path).path);
        } catch (const ImportFailure& failure) {
            session.refresh_recordings(true);
            session.show_status(failure.what());
        } catch (const std::system_error&) {
            session.refresh_recordings(true);
            session.show_status(QString::fromStdString(sentence(DesktopFailure::folder_open)));
        }
        return;
    }
    if (const auto problem = session.selected_problem(); problem && problem->path) {
        try {
            reveal_folder(*problem->path);
        } catch (const ImportFailure& failure) {
            session.show_status(failure.what());
        } catch (const std::system_error&) {
            session.show_status(QString::fromStdString(sentence(DesktopFailure::folder_open)));
        }
    }
}

void ImportWindow::_open_drive() {
    const auto& profile = m_session->profile();
    if (m_session->closing() || !profile) return;
    const QUrl address(qtext(profile->api_base_url + "/evidence/sites/" + profile->site_id + "/approved-data"));
    if (!QDesktopServices::openUrl(address)) m_session->show_status(MSG_DRIVE_OPEN);
}

}  // namespace kestrova
