/*
 * Stores the status text and button bits for the overlay page, signals when they are set, and
 * passes button presses on through actionSent.
 */
#include "OverlayContentHelper.h"

OverlayContentHelper::OverlayContentHelper(QObject *parent) : QObject(parent) {}

void OverlayContentHelper::setConnectionStatus(const QString &status)
{
    m_connectionStatus = status;
    emit connectionStatusChanged();
}

void OverlayContentHelper::setProcessing(bool processing, bool hideButtons)
{
    // hideButtons wins over processing. With both false the bits combine to 1 | 2 = 3.
    if (hideButtons)
        m_reconnectButtonState = 0;
    else if (processing)
        m_reconnectButtonState = CancelButton;
    else
        m_reconnectButtonState = CancelButton | ReconnectButton;
    emit processingChanged();
}

void OverlayContentHelper::overlayAction(int actionId)
{
    // The page may send any number; the window decides what it means.
    emit actionSent(static_cast<OverlayActionId>(actionId));
}
