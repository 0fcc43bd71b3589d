#pragma once

// The numbers Tessel and the viewers share in app messages ("msg-id") and in
// the connection quality they report.
namespace Leafpane {

enum MessageId
{
    MsgLoadFinished = 0,
    MsgContentShown = 1,
    MsgCloseAnimationFinished = 2,
    MsgViewerClosing = 3,
    MsgEnterpriseTokenRenewed = 4,
    MsgPersonalTokenRenewed = 5,
    MsgPersonalTokenExpired = 6,
    MsgLongTermTokenChanged = 7,
    MsgRememberMe = 8,
    MsgAllowFileType = 9,
    MsgShowNotifications = 10,
    MsgRaiseWindow = 12,
    MsgDisconnect = 13,
    MsgWindowGeometry = 14,
    MsgTrayRectangle = 15,
    MsgDemoMode = 16,
    MsgConnectionQuality = 17,
    MsgEnterpriseTokenExpired = 18
};

enum ConnectionQuality
{
    QualityGood = 0,
    QualitySlow = 1,
    QualityLimited = 2,
    QualityDead = 3
};

} // namespace Leafpane
