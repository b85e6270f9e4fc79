/*
 * A frameless, translucent window that polls the settings server for status, shows the ID,
 * password, connection state and the session list, and sends the user's actions (quit, close a
 * session or one of its modes) over the tray link. Replies come in on the client's channel thread
 * and are handed to the GUI thread, where the status bytes are compared with the last ones and the
 * view is rebuilt only when they differ. The panel deletes itself when closed; its destructor
 * blocks signals and stops the timer before closing the settings channel, so nothing is queued
 * while it goes.
 */
#include "ui/notification_panel.h"

#include "common/common_utils.h"
#include "common/global_const.h"
#include "common/ipc_manager.h"
#include "common/my_message.h"
#include "host/global/global_host.h"
#include "host/records/tray_link_codes.h"
#include "relix/relix_settings_codes.h"
#include "screen/obj_c_utils.h"
#include "ui/about_form.h"
#include "ui/fm_mac_system_permissions.h"
#include "ui/gui_hand_off.h"
#include "ui/my_hover_label.h"
#include "ui/ui_notification_panel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGraphicsBlurEffect>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Takes a resource path; used for the logo and the status icon.
const QString ImageStyle = QStringLiteral("image: url('%1');");
const QString ButtonStyle = QStringLiteral(
    "QToolButton { image: url(%1); background: transparent; border: none; padding: 2px; }\n"
    "QToolButton:hover { background: none; border: none; padding: 0px; }");
// A close button carries exactly one of these properties, and closeBtnPressedHandler picks the
// tray-link message by which one it finds: a session button gets the first, a mode button the
// second.
const char *const SessionProperty = "session";
const char *const ModeProperty = "session_mode";
// Tree item types that tell a session row from the mode rows under it.
constexpr int SessionItemType = 1;
constexpr int ModeItemType = 2;

} // namespace

TNotificationPanel::TNotificationPanel(TIpcManager &aTrayIpc, QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint)
    , fTrayIpc(aTrayIpc)
    , ui(new Ui_TNotificationPanel)
{
    ui->setupUi(this);
    // Closing destroys the panel, so the module's QPointer to it becomes null.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);

    ui->lbRelix->setText(QStringLiteral("-"));
    ui->lbPassword->setText(QStringLiteral("-"));
    ui->lbStatusText->clear();
    ui->twSessions->hide();
    ui->lbTitleLogo->setStyleSheet(ImageStyle.arg(fLogoPath));
    updateStatusIcon();

    // Replies arrive in the client's channel thread.
    connect(&fSettingsClient, &TRelixSettingsClient::processXmlMsg, this,
            &TNotificationPanel::processXmlMsgIpcClient, Qt::DirectConnection);
    // Each tick first checks whether the last reply is stale, then asks for a new status.
    fStatusTimer.setInterval(StatusPollMs);
    connect(&fStatusTimer, &QTimer::timeout, this, &TNotificationPanel::updateRelixTimerHandler);
    fStatusTimer.start();
    // The settings connection and the first status request are each deferred by their own delay
    // rather than made in the constructor.
    QTimer::singleShot(ConnectDelayMs, this, [this] { fSettingsClient.connectIpc(TRelixSettingsClient::findHostIpc()); });
    QTimer::singleShot(FirstStatusDelayMs, this, &TNotificationPanel::updateRelixTimerHandler);

    // Window side: dragged by the header, a side tab with a blur.
    ui->lbTitleText->installEventFilter(this);
    ui->pnHeader->installEventFilter(this);
    // Taken once, when the panel is built.
    fMultiScreen = QGuiApplication::screens().size() >= 2;
    fBlur = new QGraphicsBlurEffect(ui->lbMinimizeLabel);
    // Radius 0: the side tab starts unblurred.
    fBlur->setBlurRadius(0);
    fBlur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    ui->lbMinimizeLabel->setGraphicsEffect(fBlur);
    setTabImage(ShownTabPath);
    connect(ui->lbMinimizeLabel, &QMyHoverLabel::mouseEnterEvent, this, &TNotificationPanel::labelMouseEnterHanler);
    connect(ui->lbMinimizeLabel, &QMyHoverLabel::mouseLeaveEvent, this, &TNotificationPanel::labelMouseLeaveHanler);
    connect(ui->lbMinimizeLabel, &QMyHoverLabel::mouseClickEvent, this, &TNotificationPanel::labelMouseClickHanler);
    QTimer::singleShot(RegionDelayMs, this, &TNotificationPanel::updateVisibleRegion);

    // In the config role no tray icon or tray menu is made here; updateTrayStatus checks fTrayIcon
    // before using it.
    if (!TGlobalHost::fIsConfig) {
        initTray();
        updateTrayStatus();
    }
    // Accessibility is checked first; the screen-capture check runs only when it passes, and a
    // failure of either opens the permissions guide.
    QTimer::singleShot(PermissionCheckDelayMs, this, [this] {
        if (!TObjCUtils::permCheckAndReqAccessibility(false) || !TObjCUtils::permCheckAndReqScreenCapture())
            ui->actSystemPermissionsDialog->trigger();
    });

    adjustSize();
    // Centred after adjustSize, so rect() already has the final size.
    if (QScreen *s = screen())
        move(s->availableGeometry().center() - rect().center());
}

TNotificationPanel::~TNotificationPanel()
{
    // The channel thread must not hand anything over while the panel goes:
    // deliveries stop first, then the channel is closed and joined.
    blockSignals(true);
    fStatusTimer.stop();
    fSettingsClient.stopSignals();
    fSettingsClient.close();
    // Minimised, the tab's two spacers are out of the layout, which would
    // otherwise delete them.
    if (isTabbed()) {
        delete ui->horizontalSpacerTab;
        delete ui->verticalSpacerTabTop;
    }
    delete ui;
}

void TNotificationPanel::sendTray(int aCode, const QString &aText)
{
    TMyMessage msg;
    msg.code = aCode;
    msg.string_param = aText;
    fTrayIpc.sendMsg(&msg);
}

void TNotificationPanel::updateRelixTimerHandler()
{
    // The request is sent even when the status is stale, so a server that comes back is picked up
    // on the next tick.
    if (fStatusFreshness.isStale())
        showStaleStatus();
    TMyMessage msg;
    msg.code = TSettingsIpc::GetStatus;
    fSettingsClient.sendMsg(&msg);
}

void TNotificationPanel::showStaleStatus()
{
    // The server went away (or hangs): the last status is no longer true.
    if (fLastStatusData.isEmpty())
        return;
    // Clearing the bytes means the next reply is applied even if it equals the one shown before,
    // and the empty check above keeps this from repeating on every tick.
    fLastStatusData.clear();
    TStatusFreshness::markUnavailable(fStatus);
    ui->lbStatusText->setText(fStatus.getStatusText());
    updateStatusIcon();
}

void TNotificationPanel::processXmlMsgIpcClient(TIpcChannel &, int aMsgCode, QByteArray &aMsgData)
{
    // Any other reply code is dropped here, in the channel thread.
    if (aMsgCode == TSettingsIpc::GetStatus)
        kolvo::ui::handOffToGui(this, &TNotificationPanel::processXmlMsgIpcClientUI, aMsgCode, aMsgData);
}

void TNotificationPanel::processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData)
{
    if (aMsgCode != TSettingsIpc::GetStatus)
        return;
    // Marked fresh on every reply, even one that changes nothing.
    fStatusFreshness.received();
    // Whatever the reply says, a pending new-password request is over.
    ui->sbNewPassword->setEnabled(true);
    TMyMessage msg;
    msg.unSerialize(aMsgData);
    // Identical bytes skip the labels and the whole relayout below.
    if (msg.data == fLastStatusData)
        return;
    fLastStatusData = msg.data;
    fStatus.unSerialize(fLastStatusData);
    ui->lbRelix->setText(TCommonUtils::decorateRelix(fStatus.fRelixSettings.fRelixId));
    ui->lbStatusText->setText(fStatus.getStatusText());
    ui->lbPassword->setText(fStatus.fAgentPwd);
    updateStatusIcon();
    // Two delayed steps: RelayoutDelayMs after the reply the list is rebuilt and the region
    // repainted, and RelayoutDelayMs after that the window is resized and kept on screen.
    QTimer::singleShot(RelayoutDelayMs, this, [this] {
        syncList();
        updateVisibleRegion();
        repaint();
        QTimer::singleShot(RelayoutDelayMs, this, [this] {
            adjustSize();
            keepOnScreen();
        });
    });
}

void TNotificationPanel::updateStatusIcon()
{
    QString path = QStringLiteral(":/images/tick-dark.svg");
    // Green when connected, yellow when connecting, dark otherwise; a fake ID always gives dark
    // whatever the other flags say.
    if (!fStatus.fFakeRelix && fStatus.fConnected)
        path = QStringLiteral(":/images/tick-green.svg");
    else if (!fStatus.fFakeRelix && fStatus.fConnecting)
        path = QStringLiteral(":/images/tick-yellow.svg");
    ui->lbStatuIcon->setStyleSheet(ImageStyle.arg(path));
    ui->lbStatuIcon->setProperty("image", path);
}

QToolButton *TNotificationPanel::createSessionButton(QWidget *aParent, QSize aSize, const QString &aIcon,
                                                     const QString &aToolTip)
{
    auto *button = new QToolButton(aParent);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setFixedSize(aSize);
    button->setToolTip(aToolTip);
    button->setStyleSheet(ButtonStyle.arg(aIcon));
    return button;
}

bool TNotificationPanel::getModeInfoForUi(THostSessionMode &aMode, QString &aName, QString &aIcon)
{
    // Only mode value 1 gets a row; for any other value this returns false and syncList skips the
    // mode.
    if (aMode.fMode != 1)
        return false;
    aName = tr("Remote desktop");
    aIcon = QStringLiteral(":/images/remote-desktop.svg");
    return true;
}

void TNotificationPanel::syncList()
{
    // Counts every rebuild, the empty ones included.
    ++fListBuilds;
    TNotificationTreeWidget *list = ui->twSessions;
    list->clear();
    // Reset so an emptied list asks for no height; adjustSessionListUi sets the hint again when
    // there are rows.
    list->fSizeHint = QSize(-1, -1);
    if (fStatus.fSessions.isEmpty()) {
        list->hide();
        return;
    }
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    for (THostSession *session : qAsConst(fStatus.fSessions)) {
        auto *item = new QTreeWidgetItem(list, SessionItemType);
        const QString where = session->fIsDirectConnection ? QStringLiteral(" (") + session->fIp + QStringLiteral(")")
                                                           : QStringLiteral(" (Relix)");
        item->setIcon(0, QIcon(QStringLiteral(":/images/user.svg")));
        item->setText(0, session->fPeerVersion.fDeviceName + where);
        item->setTextAlignment(0, left);
        item->setTextAlignment(1, right);
        // A session's close button sits centred in an expanding box, whereas a mode's button is
        // set on its row directly.
        auto *box = new QWidget(list);
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        QToolButton *close = createSessionButton(box, SessionButtonSize, QStringLiteral(":/images/close.svg"), tr("Close"));
        close->setProperty(SessionProperty, session->fId);
        connect(close, &QToolButton::pressed, this, &TNotificationPanel::closeBtnPressedHandler);
        layout->addWidget(close, 0, Qt::AlignCenter);
        list->setItemWidget(item, 1, box);
        for (THostSessionMode *mode : qAsConst(session->fModes)) {
            QString name;
            QString icon;
            if (!getModeInfoForUi(*mode, name, icon))
                continue;
            auto *child = new QTreeWidgetItem(item, ModeItemType);
            child->setIcon(0, QIcon(icon));
            child->setText(0, name);
            child->setTextAlignment(0, left);
            child->setTextAlignment(1, right);
            QToolButton *closeMode =
                createSessionButton(list, SessionButtonSize, QStringLiteral(":/images/close.svg"), tr("Close"));
            closeMode->setProperty(ModeProperty, mode->fId);
            connect(closeMode, &QToolButton::pressed, this, &TNotificationPanel::closeBtnPressedHandler);
            list->setItemWidget(child, 1, closeMode);
        }
    }
    list->show();
    adjustSessionListUi();
}

void TNotificationPanel::adjustSessionListUi()
{
    TNotificationTreeWidget *list = ui->twSessions;
    if (list->topLevelItemCount() == 0)
        return;
    // Height is the row count times the first top-level row's height, plus 2: if totalItemCount
    // gives 3 and that row is 24 px high, the hint is 74.
    const int n = list->totalItemCount();
    list->expandAll();
    const int h = n * list->visualItemRect(list->topLevelItem(0)).height();
    list->fSizeHint = QSize(-1, h + 2);
    list->resizeColumnToContents(0);
    list->resizeColumnToContents(1);
    // The final fit runs one RelayoutDelayMs after the columns are sized.
    QTimer::singleShot(RelayoutDelayMs, this, &TNotificationPanel::fitSessionList);
}

void TNotificationPanel::closeBtnPressedHandler()
{
    auto *button = qobject_cast<QToolButton *>(sender());
    if (!button)
        return;
    // Disabled at once so a second press sends nothing more; it stays so until syncList replaces
    // it.
    button->setEnabled(false);
    const QVariant session = button->property(SessionProperty);
    // The session property is checked first; a button with neither property sends nothing.
    if (session.isValid())
        sendTray(TTrayLink::DeleteSession, session.toString());
    else if (button->property(ModeProperty).isValid())
        sendTray(TTrayLink::CloseSessionMode, button->property(ModeProperty).toString());
}

void TNotificationPanel::on_sbNewPassword_clicked()
{
    // Re-enabled by the next GetStatus reply, whatever that reply says.
    ui->sbNewPassword->setEnabled(false);
    TMyMessage msg;
    msg.code = TSettingsIpc::NewPassword;
    fSettingsClient.sendMsg(&msg);
}

void TNotificationPanel::on_sbCopyId_clicked()
{
    // Copies the label as shown, that is the ID as decorateRelix formatted it.
    QApplication::clipboard()->setText(ui->lbRelix->text());
}

void TNotificationPanel::on_sbCopyPwd_clicked()
{
    QApplication::clipboard()->setText(ui->lbPassword->text());
}

void TNotificationPanel::on_sbClose_clicked()
{
    // Goes through closeEvent, which sends Quit; the panel is then deleted by its close attribute.
    close();
}

void TNotificationPanel::closeEvent(QCloseEvent *event)
{
    // The close is accepted unconditionally, and the service is told to quit over the tray link.
    event->accept();
    sendTray(TTrayLink::Quit);
}

void TNotificationPanel::on_actQuit_triggered()
{
    sendTray(TTrayLink::Quit);
}

void TNotificationPanel::on_actConfig_triggered()
{
    // The settings role runs as a separate, detached process and is not tied to the panel's
    // lifetime.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("-config")});
}

void TNotificationPanel::on_toolButton_clicked()
{
    // The same button also carries the tray menu when no tray host is available.
    ui->actConfig->trigger();
}

// The panel's dialogs live on the heap, watched: one on the stack would be
// deleted a second time if the panel went while it was open.
void TNotificationPanel::on_actAbout_triggered()
{
    // The pointer becomes null if the panel and so the dialog go during exec, and deleting null
    // does nothing.
    QPointer<TAboutForm> about = new TAboutForm(this);
    about->exec();
    delete about.data();
}

void TNotificationPanel::on_actSystemPermissionsDialog_triggered()
{
    QPointer<TfmMacSystemPermissions> guide = new TfmMacSystemPermissions(this);
    guide->exec();
    delete guide.data();
}

void TNotificationPanel::initTray()
{
    // The icon and the menu are children of the panel and go with it.
    fTrayIcon = new QSystemTrayIcon(this);
    fTrayIcon->setToolTip(GlobalConst::AppNameHost);
    ui->actAbout->setText(tr("About") + QStringLiteral(" ") + GlobalConst::AppNameHost + QStringLiteral("..."));
    fTrayMenu = new QMenu(this);
    fTrayMenu->addAction(ui->actConfig);
    fTrayMenu->addAction(ui->actSystemPermissionsDialog);
    fTrayMenu->addAction(ui->actAbout);
    fTrayMenu->addAction(ui->actQuit);
    fTrayIcon->setContextMenu(fTrayMenu);
    updateTrayStatus(); // an icon without an image would show as nothing
    fTrayIcon->setVisible(true);
    // Without a tray host (no notification area on this desktop) the menu
    // would be out of reach: the settings button carries it too.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        ui->toolButton->setMenu(fTrayMenu);
}

void TNotificationPanel::updateTrayStatus()
{
    if (fTrayIcon)
        fTrayIcon->setIcon(QIcon(QStringLiteral(":/images/blue-32.svg")));
    // The window icon is set on every call, also in the config role where there is no tray icon.
    setWindowIcon(QIcon(TGlobalHost::Main_Icon_Path));
}
