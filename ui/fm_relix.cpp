/*
 * Shows the relay status and sends settings commands through fSettingsClient. A repeating timer
 * asks for the status. Replies arrive on the client's channel thread, where processXmlMsgIpcClient
 * filters them and hands them off. processXmlMsgIpcClientUI then dispatches them to showStatus,
 * doneReplied or openServerList. Commands that expect Done or Failed are counted in fAwaitingDone
 * under one shared single-shot timeout. A server-list request is matched by an exchange id and has
 * its own timeout.
 */
#include "ui/fm_relix.h"

#include "common/common_utils.h"
#include "common/my_message.h"
#include "relix/relix_settings_codes.h"
#include "ui/fm_server_list.h"
#include "ui/gui_hand_off.h"
#include "ui/window_log.h"
#include "ui/ui_fm_relix.h"

#include <QApplication>
#include <QAtomicInteger>
#include <QClipboard>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>

TfmRelix::TfmRelix(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
    , ui(new Ui_TfmRelix)
{
    ui->setupUi(this);
    auto *menu = new QMenu(this);
    menu->addAction(ui->actTurnOn);
    menu->addAction(ui->actTurnOff);
    menu->addAction(ui->actGetNewId);
    menu->addAction(ui->actSelectIdServer);
    ui->tbAdvanced->setMenu(menu);

    connect(&fUpdateTimer, &QTimer::timeout, this, &TfmRelix::updateRelixTimerHandler);
    fUpdateTimer.setInterval(StatusPollMs);
    fUpdateTimer.start();
    // Replies arrive in the client's channel thread.
    connect(&fSettingsClient, &TRelixSettingsClient::processXmlMsg, this, &TfmRelix::processXmlMsgIpcClient,
            Qt::DirectConnection);
    fDoneTimer.setSingleShot(true);
    fDoneTimer.setInterval(ReplyTimeoutMs);
    connect(&fDoneTimer, &QTimer::timeout, this, [this] {
        fAwaitingDone = 0;
        warn(tr("The settings server did not answer; the change may not have been made."));
    });
    fListTimer.setSingleShot(true);
    fListTimer.setInterval(ReplyTimeoutMs);
    connect(&fListTimer, &QTimer::timeout, this, [this] {
        fListExchange = 0;
        warn(tr("The settings server did not answer; the server list cannot be opened."));
    });
    // The dialog as context: a dialog closed within these delays takes its
    // one-shots with it.
    QTimer::singleShot(ConnectDelayMs, this, [this] { fSettingsClient.connectIpc(TRelixSettingsClient::findHostIpc()); });

    // Until the first status arrives, the id reads "-" and the advanced menu stays disabled;
    // showStatus enables the menu only once an id is known.
    ui->pbGetNewId->hide();
    ui->pnIdText->show();
    ui->leId->setText(QStringLiteral("-"));
    ui->pnCopy->show();
    ui->pnState->show();
    ui->tbAdvanced->setEnabled(false);

    // The first status is requested after a short delay rather than after a full poll interval.
    QTimer::singleShot(FirstStatusDelayMs, this, &TfmRelix::updateRelixTimerHandler);
    adjustSize();
}

TfmRelix::~TfmRelix()
{
    // No reply may reach the dialog while it goes.
    fSettingsClient.stopSignals();
    fUpdateTimer.stop();
    fDoneTimer.stop();
    fListTimer.stop();
    fSettingsClient.close();
    delete ui;
}

void TfmRelix::closeEvent(QCloseEvent *event)
{
    qCDebug(lcUi) << "closeEvent";
    QDialog::closeEvent(event);
}

qint64 TfmRelix::nextExchangeId()
{
    // The counter is a static shared by every instance, and pre-increment starts the ids at 1, so
    // a zero fListExchange can mean that no request is pending.
    static QAtomicInteger<qint64> last(0);
    return ++last;
}

void TfmRelix::send(int aCode, const QByteArray &aData, qint64 aIntParam)
{
    TMyMessage msg;
    msg.code = aCode;
    msg.data = aData;
    msg.int_param = aIntParam;
    fSettingsClient.sendMsg(&msg);
}

void TfmRelix::sendAwaitingDone(int aCode, const QByteArray &aData)
{
    // Each awaited command restarts the shared timeout, so with two commands in flight the timer
    // runs from the later send.
    ++fAwaitingDone;
    fDoneTimer.start();
    send(aCode, aData);
}

void TfmRelix::warn(const QString &aText)
{
    QMessageBox::warning(this, tr("Error"), aText, QMessageBox::Ok);
}

void TfmRelix::updateRelixTimerHandler()
{
    send(TSettingsIpc::GetStatus);
}

void TfmRelix::processXmlMsgIpcClient(TIpcChannel &, int aMsgCode, QByteArray &aMsgData)
{
    // Only these four codes are passed on; this filter runs in the channel thread, before the
    // hand-off.
    switch (aMsgCode) {
    case TSettingsIpc::GetStatus:
    case TSettingsIpc::Done:
    case TSettingsIpc::Failed:
    case TSettingsIpc::RelixSettings:
        break;
    default:
        return;
    }
    kolvo::ui::handOffToGui(this, &TfmRelix::processXmlMsgIpcClientUI, aMsgCode, aMsgData);
}

void TfmRelix::processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData)
{
    switch (aMsgCode) {
    case TSettingsIpc::GetStatus:
        showStatus(aMsgData);
        break;
    case TSettingsIpc::Done:
        doneReplied(aMsgData, false);
        break;
    case TSettingsIpc::Failed:
        doneReplied(aMsgData, true);
        break;
    case TSettingsIpc::RelixSettings:
        openServerList(aMsgData);
        break;
    default:
        break;
    }
}

void TfmRelix::showStatus(const QByteArray &aMsgData)
{
    TMyMessage msg;
    // The reply is a message whose data field carries the serialized status record.
    msg.unSerialize(aMsgData);
    fStatus.unSerialize(msg.data);

    THostOptRelix &relix = fStatus.fRelixSettings;
    ui->lbStatus->setText(tr("Status: %1").arg(fStatus.getStatusText()));
    QString server = tr("Default");
    // The label stays "Default" when no server is selected or the selected id is not found;
    // otherwise it shows host:port.
    if (!relix.fSelectedServerId.isEmpty()) {
        if (THostOptRelixServerEntity *entry = relix.getCurrentServer())
            server = entry->fHostAddress + QLatin1Char(':') + QString::number(entry->fPort);
    }
    ui->lbServer->setText(tr("Server: %1").arg(server));
    ui->actGetNewId->setEnabled(true);

    // The dialog is resized only when the visibility of the get-id button flips, for example when
    // the first id appears.
    const bool wasButton = !ui->pbGetNewId->isHidden();
    fIdShown = !relix.fRelixId.isEmpty();
    if (fIdShown) {
        ui->leId->setText(TCommonUtils::decorateRelix(relix.fRelixId));
        ui->pbGetNewId->hide();
        ui->pnIdText->show();
        ui->pnCopy->show();
        ui->tbAdvanced->setEnabled(true);
    } else {
        ui->pbGetNewId->show();
        ui->pbGetNewId->setEnabled(true);
        ui->pnIdText->hide();
        ui->pnCopy->hide();
    }
    // Turn on and turn off are enabled opposite to each other according to fUseRelix.
    ui->actTurnOn->setEnabled(!relix.fUseRelix);
    ui->actTurnOff->setEnabled(relix.fUseRelix);
    if (wasButton != !ui->pbGetNewId->isHidden())
        adjustSize();
}

void TfmRelix::doneReplied(const QByteArray &aMsgData, bool aFailed)
{
    // A reply after the time-out has nothing left to answer.
    if (fAwaitingDone == 0)
        return;
    // With two commands pending, the first Done brings the count to 1 and leaves the timeout
    // running for the second.
    if (--fAwaitingDone == 0)
        fDoneTimer.stop();
    if (aFailed) {
        TMyMessage msg;
        msg.unSerialize(aMsgData);
        // The failure text travels in the reply message's string_param.
        warn(tr("The change was not made: %1").arg(msg.string_param));
    }
}

void TfmRelix::on_actTurnOn_triggered()
{
    sendAwaitingDone(TSettingsIpc::Start);
}

void TfmRelix::on_actTurnOff_triggered()
{
    // The server answers a stop with nothing; the next status shows it.
    send(TSettingsIpc::Stop);
}

void TfmRelix::on_actGetNewId_triggered()
{
    // The action stays disabled until the next status reply enables it again.
    ui->actGetNewId->setEnabled(false);
    sendAwaitingDone(TSettingsIpc::NewIdAndStart);
}

void TfmRelix::on_pbGetNewId_clicked()
{
    ui->pbGetNewId->setEnabled(false);
    // Routing the click through the action makes the button and the menu send the same request.
    ui->actGetNewId->trigger();
}

void TfmRelix::on_actSelectIdServer_triggered()
{
    // The list opens on the section as stored now, not on a status up to
    // three seconds old, so that its change never undoes a newer one.
    if (fListExchange != 0)
        return;
    // A non-zero fListExchange blocks further requests until a matching reply arrives or the list
    // timer clears it.
    fListExchange = nextExchangeId();
    fListTimer.start();
    send(TSettingsIpc::RelixSettings, QByteArray(), fListExchange);
}

void TfmRelix::openServerList(const QByteArray &aMsgData)
{
    TMyMessage msg;
    msg.unSerialize(aMsgData);
    // A reply whose id does not match is dropped, including one that arrives after the timeout has
    // reset fListExchange to 0.
    if (fListExchange == 0 || msg.code != TSettingsIpc::RelixSettings || msg.int_param != fListExchange)
        return;
    fListExchange = 0;
    fListTimer.stop();
    THostOptRelix stored;
    stored.unSerialize(msg.data);
    TfmServerList list(stored, this);
    // Only an accepted list that reports a change is sent back, and it then awaits Done or Failed
    // like the other commands.
    if (list.showModal() == 1 && list.fModified) {
        QByteArray data;
        list.fRelixSettings.serialize(data);
        sendAwaitingDone(TSettingsIpc::StoreRelixSettings, data);
    }
}

void TfmRelix::on_lbCopy_linkActivated(const QString &)
{
    // Copies the id exactly as shown, which is the decorated form, or "-" before the first status
    // arrives.
    QApplication::clipboard()->setText(ui->leId->text());
}
