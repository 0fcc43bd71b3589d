#pragma once

#include <QHash>
#include <QString>

// The per-user settings stores that every program of the system shares. Each
// call opens its store, reads or writes one value and lets it go; writes are
// flushed at once, so another process sees them on its next read.
//
// Stores (INI files under $XDG_CONFIG_HOME):
//   application store  Vantor/Tessel.conf
//   viewer store       Vantor/Viewer.conf
//   untrusted store    Vantor/Tessel/untrusted.conf  (values set by web pages only)
namespace CommonSettings {

extern const char *const kOrganization; // "Vantor"
extern const char *const kApplication;  // "Tessel"
extern const char *const kViewer;       // "Viewer"
extern const char *const kUntrusted;    // "untrusted"

extern const char *const kViewerMode;     // "viewerMode"
extern const char *const kLocaleOverride; // "localeOverride"
extern const char *const kVersion;        // "version"
extern const char *const kDemoMode;       // "demoMode"
extern const char *const kIsRemindersEnabled;
extern const char *const kClearCacheOnStartup;
extern const char *const kSafeMode;        // "safeMode"
extern const char *const kSafeModeWarning; // "safeModeWarning"

// Token encryption material (application store); the defaults are the values
// the programs were built with, so Tessel and Courierd always agree.
extern const char *const kTokenKeyText;  // "tokenKeyText"
extern const char *const kTokenKeySaltA; // "tokenKeySaltA"
extern const char *const kTokenKeySaltB; // "tokenKeySaltB"

enum ViewerMode
{
    ViewerModeDefault = 0,
    ViewerModeEmbeddedBrowser = 1,
    ViewerModeWebEngine = 2
};

// Full paths of the three store files.
QString applicationStorePath();
QString viewerStorePath();
QString untrustedStorePath();

QString localeOverride();
void setViewerMode(ViewerMode mode);
QString viewerCacheVersion();
void setViewerCacheVersion(const QString &version);
bool demoMode();
void setDemoMode(bool on);
bool isRemindersEnabled();
bool clearCacheOnStartup();
void setClearCacheOnStartup(bool on);

QString untrustedValue(const QString &key);
void setUntrustedValue(const QString &key, const QString &value);
QHash<QString, QString> untrustedValues();

QString tokenKeyText();
quint32 tokenKeySaltA();
quint32 tokenKeySaltB();

} // namespace CommonSettings
