#pragma once
// The agent panel's one window: the Relix ID, the access password, the
// connection status and the live sessions, a tray icon with its menu, and
// the window's own behaviour (frameless, masked, dragged by its header,
// minimised to a side tab). Created by THostTrayModule on the GUI thread;
// deletes itself when closed. Its settings client's channel thread hands
// status replies over to the GUI thread; the destructor stops and joins it.

#include "host/records/host_session_manager.h"
#include "relix/relix_settings_client.h"
#include "ui/status_freshness.h"

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

class QMenu;
class QScreen;
class QSystemTrayIcon;
class QToolButton;
class QMyHoverLabel;
class TIpcChannel;
class TIpcManager;
class Ui_TNotificationPanel;

class TNotificationPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int StatusPollMs = 3000;
    static constexpr int ConnectDelayMs = 100;
    static constexpr int FirstStatusDelayMs = 500;
    static constexpr int PermissionCheckDelayMs = 2000;
    static constexpr int RegionDelayMs = 500;
    static constexpr int RelayoutDelayMs = 50;
    static constexpr int StaleStatusMs = TStatusFreshness::StaleStatusMs;
    // Dragging the panel this close to the screen's right (then bottom)
    // edge snaps it there.
    static constexpr int SnapPx = 14;
    static constexpr int SlideMs = 400;
    static constexpr int NudgeMs = 300;
    static constexpr int NudgePx = 5;
    static constexpr int BlurMs = 200;
    static constexpr qreal BlurRadius = 4;
    static inline const QSize SessionButtonSize{32, 18};
    static inline const QString LogoPath = QStringLiteral(":/images/kolvo-sqr-bw.svg");
    static inline const QString ShownTabPath = QStringLiteral(":/images/double-right.svg");
    static inline const QString HoverTabPath = QStringLiteral(":/images/double-left.svg");

    TNotificationPanel(TIpcManager &aTrayIpc, QWidget *parent = nullptr);
    ~TNotificationPanel() override;

    void initTray();
    void updateTrayStatus();
    void updateStatusIcon();
    void syncList();
    QToolButton *createSessionButton(QWidget *aParent, QSize aSize, const QString &aIcon, const QString &aToolTip);
    static bool getModeInfoForUi(THostSessionMode &aMode, QString &aName, QString &aIcon);
    void adjustSessionListUi();
    // Gives the session list the size its rows ask for, unless the panel
    // would then be larger than its screen's available area: then the list
    // scrolls and its texts are elided (the whole text as tool tip), and
    // the panel moves back onto the screen, so that every row, the status
    // row and the settings button stay reachable.
    void fitSessionList();

    void updateVisibleRegion();
    void minimizeToLabel();
    void restoreFromLabel();
    // Minimised to the side tab (the content box hidden).
    bool isTabbed() const;
    bool isSliding() const { return fSliding; }

    QPoint fDragOffset{-1, -1};
    QPoint fSavedPos;
    bool fDragging = false;
    QScreen *fDragScreen = nullptr;
    bool fMultiScreen = false;
    QString fLogoPath = LogoPath;
    TRelixSettingsClient fSettingsClient;
    THostSessionManager fStatus;
    QByteArray fLastStatusData;
    QTimer fStatusTimer;
    TIpcManager &fTrayIpc;
    QMenu *fTrayMenu = nullptr;
    QSystemTrayIcon *fTrayIcon = nullptr;
    Ui_TNotificationPanel *ui = nullptr;
    // How many times the session list was rebuilt (an unchanged status
    // rebuilds nothing).
    int fListBuilds = 0;

public slots:
    void updateRelixTimerHandler();
    void closeBtnPressedHandler();
    void processXmlMsgIpcClient(TIpcChannel &aChannel, int aMsgCode, QByteArray &aMsgData);
    void processXmlMsgIpcClientUI(int aMsgCode, const QByteArray &aMsgData);
    void labelMouseEnterHanler(QMyHoverLabel &aSender, QEvent *aEvent);
    void labelMouseLeaveHanler(QMyHoverLabel &aSender, QEvent *aEvent);
    void labelMouseClickHanler(QMyHoverLabel &aSender, QMouseEvent *aEvent);
    void on_sbNewPassword_clicked();
    void on_sbCopyId_clicked();
    void on_sbClose_clicked();
    void on_actAbout_triggered();
    void on_actQuit_triggered();
    void on_actConfig_triggered();
    void on_toolButton_clicked();
    void on_sbCopyPwd_clicked();
    void on_actSystemPermissionsDialog_triggered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void sendTray(int aCode, const QString &aText = QString());
    void setTabImage(const QString &aPath);
    void showStaleStatus();
    void relayout();
    void animateBlur(bool aMinimisedImage);
    // The largest size the panel may take: its screen's available area,
    // and no more than Qt gives a window fitted to its contents.
    QSize roomOnScreen() const;
    // A panel that grew past its screen's right or bottom edge moves back
    // by as much.
    void keepOnScreen();
    // The panel's size hint with the session list asking for aList.
    QSize sizeHintWithList(const QSize &aList);

    TStatusFreshness fStatusFreshness;
    // A slide (minimise or restore) is under way.
    bool fSliding = false;
    class QGraphicsBlurEffect *fBlur = nullptr;
};
