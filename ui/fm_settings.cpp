/*
 * The settings window loads the settings file into fOpt, serves it through its own settings
 * server, and polls that server for the ID status. The password, users and ID-connection dialogs
 * change fOpt or talk to that server, and flags plus a snapshot of the ID-server section record
 * what changed here. OK runs in two steps: a thread tests whether the service runs, then
 * finishAccept on the GUI thread chooses whether to write the ID-server section and calls store.
 * done stops the thread, the timer and all IPC, and fOpt is read and written only under its mutex.
 */
#include "ui/fm_settings.h"

#include "common/app_instance_thread.h"
#include "common/common_utils.h"
#include "common/global_const.h"
#include "common/my_message.h"
#include "common/version_class.h"
#include "host/global/global_host.h"
#include "relix/relix_settings_codes.h"
#include "relix/relix_settings_server.h"
#include "ui/about_form.h"
#include "ui/fm_relix.h"
#include "ui/fm_sec_users.h"
#include "ui/fm_set_password.h"
#include "ui/gui_hand_off.h"
#include "ui/ui_fm_settings.h"

#include <QHostInfo>
#include <QMessageBox>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QPushButton>

namespace {

const QString IconPath = QStringLiteral(":/images/blue-32.svg");

QPushButton *okButton(Ui_TfmSettings *ui)
{
    return ui->buttonBox->button(QDialogButtonBox::Ok);
}

} // namespace

TfmSettings::TfmSettings(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_TfmSettings)
{
    ui->setupUi(this);
    init();
}

TfmSettings::~TfmSettings()
{
    // The thread is joined first, so it cannot post into a window whose members are being
    // destroyed.
    stopServiceCheck();
    // Replies stop first, so no handler runs into a window being taken down.
    fSettingsClient.stopSignals();
    fUpdateTimer.stop();
    // The client is closed before the settings server it talks to is deleted.
    fSettingsClient.close();
    delete ui;
    ui = nullptr;
    delete fSettingsServer;
    fSettingsServer = nullptr;
}

void TfmSettings::init()
{
    // The config path is set before the default file name is used for loading.
    TGlobalHost::initConfigPath();
    initNav();
    {
        QMutexLocker lock(fOpt.fMutex);
        fOpt.setFileName(TOptBase::fDefaultFileName);
        // Only the Unreadable result sets the flag, and the window then keeps showing the
        // defaults.
        fFileUnreadable = fOpt.loadFile() == TOptBase::TLoadResult::Unreadable;
    }
    loadSettings();
    // This snapshot of the section as loaded lets finishAccept tell whether this window's dialogs
    // changed the ID-server settings.
    fLoadedRelix = ownRelixSection();
    {
        THostOptRelix relix;
        {
            QMutexLocker lock(fOpt.fMutex);
            // The section is copied under the lock and handed over outside it, so the manager is
            // never called with fOpt locked.
            relix.assign(fOpt.fRelixSettings);
        }
        TGlobalHost::fRelixManager.setSettings(relix);
    }
    // The server works on fOpt itself, so fOpt's ID-server section can differ from fLoadedRelix by
    // the time OK is pressed.
    fSettingsServer = new TRelixSettingsServer(&fOpt, TGlobalHost::fRelixManager, TGlobalHost::fSessionManager);
    ui->lbVersion->setText(QStringLiteral("<a href=\"#\" style=\"color: black; text-decoration: none;\">")
                           + tr("Version: %1 (%2)").arg(GlobalConst::VersionText).arg(TVersion::BuildNumber)
                           + QStringLiteral("</a>"));
    setWindowIcon(QIcon(IconPath));
    initIpc();
    // This process never runs an ID-server connection: its own server's
    // status reads "Connection not available".
    TGlobalHost::fSessionManager.fFakeRelix = true;
    TGlobalHost::fRelixManager.fFakeRelix = true;

    connect(&fUpdateTimer, &QTimer::timeout, this, &TfmSettings::updateRelixTimerHandler);
    fUpdateTimer.setInterval(StatusPollMs);
    fUpdateTimer.start();
    // showStatus marks each reply as received. This handler runs only when replies stop coming,
    // and then shows the status of an unavailable connection.
    fStatusFreshness.onStale(this, [this] {
        // The server went away (or hangs): its last status is no longer true.
        THostSessionManager unavailable;
        TStatusFreshness::markUnavailable(unavailable);
        ui->lbDBIDStatus->setText(unavailable.getStatusText());
    });
    updateDashboard();
    updateUi();
    QTimer::singleShot(RepaintDelayMs, this, [this] { okButton(ui)->repaint(); });
    ui->gbAuthKindUserPwd->hide();
    if (fFileUnreadable) {
        // Said as soon as the window is up, not first when a save fails.
        const QString file = TOptBase::fDefaultFileName;
        QTimer::singleShot(0, this, [this, file] {
            QMessageBox::warning(this, tr("Error"),
                                 tr("The settings file \"%1\" cannot be read. It is kept untouched; the window "
                                    "shows the default settings and cannot save them until the file is repaired "
                                    "or removed.")
                                     .arg(file),
                                 QMessageBox::Ok);
        });
    }
}

void TfmSettings::initIpc()
{
    fSettingsServer->fIpcName = TAppInstanceThread::userName(TAppInstanceThread::Ipc_Kolvo_Config_Settings);
    fSettingsServer->startListen();
    // With a direct connection, processXmlMsgIpcClient runs on the client's channel thread, which
    // is why it only hands replies over to the GUI thread.
    connect(&fSettingsClient, &TRelixSettingsClient::processXmlMsg, this, &TfmSettings::processXmlMsgIpcClient,
            Qt::DirectConnection);
    // Connecting is deferred by ConnectDelayMs, so the client connects after the constructor has
    // returned, with the settings server already listening.
    QTimer::singleShot(ConnectDelayMs, this,
                       [this] { fSettingsClient.connectIpc(TRelixSettingsClient::findHostIpc()); });
}

void TfmSettings::initNav()
{
    QTreeWidget *tree = ui->twNavigation;
    tree->clear();
    const struct
    {
        const char *category;
        const char *page;
        int index;
    } rows[] = {{"General", "Dashboard", 0}, {"Network", "Port", 1}, {"Security", "Authentication", 2}};
    QTreeWidgetItem *dashboard = nullptr;
    for (const auto &row : rows) {
        auto *category = new QTreeWidgetItem(tree, {QString::fromLatin1(row.category)});
        // Category rows carry -1 and cannot be selected, so they never switch the page.
        category->setData(0, PageRole, -1);
        category->setFlags(category->flags() & ~Qt::ItemIsSelectable);
        auto *page = new QTreeWidgetItem(category, {QString::fromLatin1(row.page)});
        page->setData(0, PageRole, row.index);
        // The first page row, the Dashboard, starts current.
        if (!dashboard)
            dashboard = page;
    }
    tree->setCurrentItem(dashboard);
    tree->expandAll();
}

void TfmSettings::on_twNavigation_itemSelectionChanged()
{
    const QList<QTreeWidgetItem *> selected = ui->twNavigation->selectedItems();
    if (!selected.isEmpty()) {
        // The row is remembered so that a later empty selection can put it back.
        fNavItem = selected.first();
        const int page = fNavItem->data(0, PageRole).toInt();
        if (page >= 0) {
            ui->stackedWidget->setCurrentIndex(page);
            if (QLayout *layout = ui->stackedWidget->currentWidget()->layout()) {
                layout->setAlignment(Qt::AlignTop);
                layout->update();
            }
        }
        return;
    }
    if (!fNavItem)
        return;
    // The remembered row is selected again only if it is still in the tree, because initNav clears
    // and rebuilds the rows.
    const QList<QTreeWidgetItem *> all =
        ui->twNavigation->findItems(QStringLiteral("*"), Qt::MatchWildcard | Qt::MatchRecursive);
    if (all.contains(fNavItem))
        fNavItem->setSelected(true);
}

void TfmSettings::loadSettings()
{
    QMutexLocker lock(fOpt.fMutex);
    ui->sbPort->setValue(fOpt.fGeneral.fPort);
    ui->cbUseIPv6->setChecked(fOpt.fGeneral.fUseIpv6);
    // The loaded state is remembered so that store writes the auth kind only when the check box
    // differs from it.
    fLoadedSinglePassword = fOpt.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindSinglePassword);
    ui->gbAuthKindSinglePassword->setChecked(fLoadedSinglePassword);
    const THostOptSecurity &security = fOpt.fSecurity;
    ui->gbAskUserPermission->setChecked(security.fUserPermissionsAsk);
    ui->rbAutoAllowConnection->setChecked(security.fUserPermissionsAllowDefault);
    ui->rbAutoDenyConnection->setChecked(!security.fUserPermissionsAllowDefault);
    ui->cbOnlyIfUserLoggedOn->setChecked(security.fUserPermissionsOnlyIfUserLoggedOn);
    // The interval is stored in milliseconds and shown in seconds, never below
    // MinConfirmIntervalSec. For example, 30000 ms shows 30, while 500 ms gives 0 and is raised to
    // the minimum.
    ui->sbConfirmIntervalGloabal->setValue(qMax(MinConfirmIntervalSec, security.fUserPermissionsInterval / 1000));
}

void TfmSettings::saveSettings()
{
    QMutexLocker lock(fOpt.fMutex);
    fOpt.fGeneral.fPort = ui->sbPort->value();
    fOpt.fGeneral.fUseIpv6 = ui->cbUseIPv6->isChecked();
    THostOptSecurity &security = fOpt.fSecurity;
    security.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, ui->gbAuthKindSinglePassword->isChecked());
    security.fUserPermissionsAsk = ui->gbAskUserPermission->isChecked();
    security.fUserPermissionsAllowDefault = ui->rbAutoAllowConnection->isChecked();
    security.fUserPermissionsOnlyIfUserLoggedOn = ui->cbOnlyIfUserLoggedOn->isChecked();
    // The value goes back to milliseconds with the same floor: 30 in the box stores 30000.
    security.fUserPermissionsInterval = qMax(MinConfirmIntervalSec, ui->sbConfirmIntervalGloabal->value()) * 1000;
}

void TfmSettings::updateDashboard()
{
    ui->lbDBCompName->setText(QHostInfo::localHostName());
    QStringList v4;
    QStringList v6;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Loopback addresses are left out, and IPv4 addresses are listed before IPv6 ones.
        if (address.isLoopback())
            continue;
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            v4 << address.toString();
        else if (address.protocol() == QAbstractSocket::IPv6Protocol)
            v6 << QHostAddress(address.toIPv6Address()).toString();
    }
    ui->lbDBAddress->setText((v4 + v6).join(QStringLiteral(", ")));
    int port;
    {
        QMutexLocker lock(fOpt.fMutex);
        // The stored port is shown, not the spin box, so unsaved edits do not appear here.
        port = fOpt.fGeneral.fPort;
    }
    QString text = QString::number(port);
    if (port == THostOptGeneral::DefaultPort)
        text += tr(" (default)");
    ui->lbDBPort->setText(text);
}

void TfmSettings::updateUi()
{
    bool noPassword;
    {
        QMutexLocker lock(fOpt.fMutex);
        // With no stored hash, only Create shows; with a hash, Change and Remove show instead.
        noPassword = fOpt.fSecurity.fPwdHash.isEmpty();
    }
    ui->pbCreateSinglePassword->setVisible(noPassword);
    ui->pbChangeSinglePassword->setVisible(!noPassword);
    ui->pbRemoveSinglePassword->setVisible(!noPassword);
}

void TfmSettings::on_gbAuthKindSinglePassword_toggled(bool)
{
    updateUi();
}

void TfmSettings::updateRelixTimerHandler()
{
    TMyMessage msg;
    msg.code = TSettingsIpc::GetStatus;
    // The reply comes back on the client's channel thread, through processXmlMsgIpcClient.
    fSettingsClient.sendMsg(&msg);
}

void TfmSettings::processXmlMsgIpcClient(TIpcChannel &, int aMsgCode, QByteArray &aMsgData)
{
    // This runs on the channel thread; only GetStatus replies are passed on, to be handled on the
    // GUI thread.
    if (aMsgCode == TSettingsIpc::GetStatus)
        kolvo::ui::handOffToGui(this, &TfmSettings::processXmlMsgIpcClientUI, aMsgCode, aMsgData);
}

void TfmSettings::processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData)
{
    if (aMsgCode == TSettingsIpc::GetStatus)
        showStatus(aMsgData);
}

void TfmSettings::showStatus(const QByteArray &aMsgData)
{
    // Marking the status fresh keeps the stale handler set in init from overwriting it.
    fStatusFreshness.received();
    TMyMessage msg;
    msg.unSerialize(aMsgData);
    THostSessionManager status;
    status.unSerialize(msg.data);
    ui->lbDBIDStatus->setText(status.getStatusText());
    const QString dash = QStringLiteral("-");
    // Without a Relix ID, every ID field shows a dash.
    if (status.fRelixSettings.fRelixId.isEmpty()) {
        ui->lbDBIDRelix->setText(dash);
        ui->lbDBIDServer->setText(dash);
        ui->lbDBIDPort->setText(dash);
        ui->lbDBIDPin->setText(dash);
        return;
    }
    ui->lbDBIDRelix->setText(TCommonUtils::decorateRelix(status.fRelixSettings.fRelixId));
    // No current server means the built-in public server, with the default port.
    if (THostOptRelixServerEntity *server = status.fRelixSettings.getCurrentServer()) {
        ui->lbDBIDServer->setText(server->fHostAddress);
        ui->lbDBIDPort->setText(server->fPort == THostOptRelixServerEntity::DefaultPort
                                    ? tr("%1 (default)").arg(server->fPort)
                                    : QString::number(server->fPort));
        ui->lbDBIDPin->setText(server->fUsePin ? tr("Turned on") : tr("Turned off"));
    } else {
        ui->lbDBIDServer->setText(tr("Public (default)"));
        ui->lbDBIDPort->setText(tr("%1 (default)").arg(THostOptRelixServerEntity::DefaultPort));
        ui->lbDBIDPin->setText(dash);
    }
}

void TfmSettings::on_pbCreateSinglePassword_clicked()
{
    TfmSetPassword dialog(nullptr);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QString password = dialog.fPassword;
    // Only the hash is kept in fOpt, although an agent also stores the password through
    // setAgentPwd.
    const QString hash = THostOptSecurity::makePasswordHash(password);
    {
        QMutexLocker lock(fOpt.fMutex);
        fOpt.fSecurity.fPwdHash = hash;
        if (TGlobalHost::fIsAgent)
            fOpt.fSecurity.setAgentPwd(password);
    }
    // The typed characters in both strings are overwritten once they have been used.
    password.fill(QLatin1Char('0'));
    dialog.fPassword.fill(QLatin1Char('0'));
    // This flag tells store to copy the hash and the agent password into the file.
    fPasswordChanged = true;
    updateUi();
}

void TfmSettings::on_pbChangeSinglePassword_clicked()
{
    if (QMessageBox::question(this, tr("Question"), tr("Are you sure you want to change the password?"),
                              QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes)
        on_pbCreateSinglePassword_clicked();
}

void TfmSettings::on_pbRemoveSinglePassword_clicked()
{
    {
        QMutexLocker lock(fOpt.fMutex);
        // With no password set, the method returns without asking anything.
        if (fOpt.fSecurity.fPwdHash.isEmpty())
            return;
    }
    if (QMessageBox::question(this, tr("Question"), tr("Are you sure you want to remove the password?"),
                              QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    {
        // The lock was not held during the question, so the window's settings server could use
        // fOpt meanwhile. It is taken again here for the change.
        QMutexLocker lock(fOpt.fMutex);
        fOpt.fSecurity.fPwdHash.clear();
        fOpt.fSecurity.setAgentPwd(QString());
    }
    fPasswordChanged = true;
    updateUi();
}

void TfmSettings::on_pbPortReset_clicked()
{
    ui->sbPort->setValue(THostOptGeneral::DefaultPort);
}

void TfmSettings::on_pbDBIDConfigure_clicked()
{
    TfmRelix dialog(this);
    dialog.exec();
}

void TfmSettings::on_lbVersion_linkActivated(const QString &)
{
    TAboutForm about(this);
    about.exec();
}

void TfmSettings::on_pbChangeUserPwd_clicked()
{
    // The dialog runs an event loop: it works on a copy so that the window's
    // own settings server is never kept waiting on the record's lock.
    TUserPwdAccessList users;
    {
        QMutexLocker lock(fOpt.fMutex);
        users.assign(fOpt.fSecurity.fUserAccessList);
    }
    TfmSecUsers dialog(users, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QMutexLocker lock(fOpt.fMutex);
    fOpt.fSecurity.fUserAccessList.assign(dialog.fAccessList);
    fUsersChanged = true;
}

void TfmSettings::on_buttonBox_accepted()
{
    // A second OK while the service test runs is ignored.
    if (fAccepting)
        return;
    // A running service keeps the file's ID-server section current; whether
    // one runs is told by its marker's heartbeat, as the roles tell it (a
    // killed service leaves a marker that no longer beats). The test takes
    // up to seconds, so it runs beside the window, which answers meanwhile.
    fAccepting = true;
    okButton(ui)->setEnabled(false);
    // This waits for any earlier test to end, because assigning to a std::thread that is still
    // joinable calls std::terminate. The stop flag is then cleared so that the new test is not
    // cancelled at once.
    stopServiceCheck();
    fServiceCheckStop = false;
    const QString marker = TAppInstanceThread::userName(TAppInstanceThread::Mutex_Kolvo_User_Agent);
    fServiceCheck = std::thread([this, marker] {
        const bool runs = TAppInstanceThread::isMutexAlive(marker, TAppInstanceThread::AliveTestMs,
                                                           [this] { return fServiceCheckStop.load(); });
        // Dropped unseen when the window goes first: its destructor joins
        // this thread before the window's posted calls are discarded.
        QMetaObject::invokeMethod(this, [this, runs] { finishAccept(runs); }, Qt::QueuedConnection);
    });
}

void TfmSettings::stopServiceCheck()
{
    fServiceCheckStop = true;
    if (fServiceCheck.joinable())
        fServiceCheck.join();
}

void TfmSettings::finishAccept(bool aServiceRuns)
{
    // Closed meanwhile (Cancel during the test): nothing is saved.
    if (!fAccepting)
        return;
    fAccepting = false;
    // The file's ID-server section is the running service's (its ID, server
    // list and on/off state); the window's own copy is only what its dialogs
    // changed while the window's own server answered them.
    const QByteArray ownSection = ownRelixSection();
    const bool changedHere = ownSection != fLoadedRelix;
    THostOptRelix relix;
    // There are three cases. If the service runs, nothing is written to the section, and any
    // change made here is reported afterwards. If no service runs and the section changed here,
    // the window's section is written. If nothing changed here, the file's section is left alone.
    if (!aServiceRuns && changedHere)
        relix.unSerialize(ownSection);
    if (!store(!aServiceRuns && changedHere ? &relix : nullptr)) {
        // The save failed and store has already warned. OK is enabled again and the window stays
        // open.
        okButton(ui)->setEnabled(true);
        return;
    }
    if (aServiceRuns && changedHere)
        QMessageBox::information(this, tr("Information"),
                                 tr("The ID-server changes made in this window before the service started were "
                                    "not saved: the service keeps its own ID-server settings. Use \"Configure...\" "
                                    "to make them again."),
                                 QMessageBox::Ok);
    accept();
}

QByteArray TfmSettings::ownRelixSection()
{
    QByteArray bytes;
    QMutexLocker lock(fOpt.fMutex);
    fOpt.fRelixSettings.serialize(bytes);
    return bytes;
}

bool TfmSettings::store(THostOptRelix *aRelix)
{
    saveSettings();
    THostOpt edits;
    {
        QMutexLocker lock(fOpt.fMutex);
        edits.assign(fOpt);
    }
    // The flags and the check state are read before update, so the lambda uses only these locals
    // and edits.
    const bool passwordChanged = fPasswordChanged;
    const bool usersChanged = fUsersChanged;
    const bool singlePassword = ui->gbAuthKindSinglePassword->isChecked();
    const bool singlePasswordChanged = singlePassword != fLoadedSinglePassword;
    THostOpt file(TOptBase::fDefaultFileName);
    // Only these fields are copied onto the file record. The auth kind, the password, the users
    // and the ID-server section are copied only when they changed here; otherwise the file
    // record's own values are kept.
    const bool stored = file.update([&] {
        file.fGeneral.fPort = edits.fGeneral.fPort;
        file.fGeneral.fUseIpv6 = edits.fGeneral.fUseIpv6;
        THostOptSecurity &to = file.fSecurity;
        THostOptSecurity &from = edits.fSecurity;
        if (singlePasswordChanged)
            to.setAuthKindActive(THostOptSecurity::AuthKindSinglePassword, singlePassword);
        to.fUserPermissionsAsk = from.fUserPermissionsAsk;
        to.fUserPermissionsAllowDefault = from.fUserPermissionsAllowDefault;
        to.fUserPermissionsOnlyIfUserLoggedOn = from.fUserPermissionsOnlyIfUserLoggedOn;
        to.fUserPermissionsInterval = from.fUserPermissionsInterval;
        if (passwordChanged) {
            to.fPwdHash = from.fPwdHash;
            to.fAgentPwdEncoded = from.fAgentPwdEncoded;
        }
        if (usersChanged)
            to.fUserAccessList.assign(from.fUserAccessList);
        if (aRelix)
            file.fRelixSettings.assign(*aRelix);
    });
    if (!stored) {
        QMessageBox::warning(this, tr("Error"), tr("The settings could not be saved: %1").arg(file.lastError()),
                             QMessageBox::Ok);
        return false;
    }
    return true;
}

void TfmSettings::done(int r)
{
    // Clearing fAccepting makes any finishAccept still queued return without saving.
    fAccepting = false;
    stopServiceCheck();
    // OK is enabled again for a later exec.
    okButton(ui)->setEnabled(true);
    fUpdateTimer.stop();
    fSettingsClient.stopSignals();
    // Ended now and joined by the destructor: both sides wind down at once.
    fSettingsClient.fIpcManager.closeAllChannels();
    if (fSettingsServer) {
        // The server stops listening and ends its channels too, so neither side of the IPC stays
        // open once the dialog ends.
        fSettingsServer->fIpcServer.close();
        fSettingsServer->fIpcManager.closeAllChannels();
    }
    QDialog::done(r);
}

void TfmSettings::on_buttonBox_rejected()
{
    reject();
}
